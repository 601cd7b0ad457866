// Binds the application store to the screens.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from "react";
import { translate, type TextValues } from "../text/translate";
import { createAppStore, type AppState, type AppStore } from "./appStore";

const StoreContext = createContext<AppStore | null>(null);

export function StoreProvider({ children, store }: { children: ReactNode; store?: AppStore }) {
  const s = useMemo(() => store ?? createAppStore(), [store]);
  useEffect(() => s.mount(), [s]);
  return <StoreContext.Provider value={s}>{children}</StoreContext.Provider>;
}

/** The store object itself, for code that runs outside rendering (start-up, listeners). */
export function useAppStore(): AppStore {
  const s = useContext(StoreContext);
  if (!s) throw new Error("useStore must be used within StoreProvider");
  return s;
}

export type StoreValue = AppState & AppStore["actions"];

export function useStore(): StoreValue {
  const s = useContext(StoreContext);
  if (!s) throw new Error("useStore must be used within StoreProvider");
  const state = useSyncExternalStore(s.subscribe, s.getState);
  return useMemo(() => ({ ...state, ...s.actions }), [state, s]);
}

/** One value of the store's state; the component renders again only when that value changes. */
export function useStoreValue<T>(select: (state: AppState) => T): T {
  const s = useAppStore();
  return useSyncExternalStore(s.subscribe, () => select(s.getState()));
}

/** The translator bound to the store's current language; it follows the language only. */
export function useTranslator(): (key: string, values?: TextValues) => string {
  const lang = useStoreValue((st) => st.lang);
  return useMemo(() => (key: string, values?: TextValues) => translate(lang, key, values), [lang]);
}
