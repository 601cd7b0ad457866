// The whole window: header (mark, screen switch, omnibox, settings), the current screen, the
// status bar and the overlays.
import { Settings as Gear } from "lucide-react";
import { useEffect } from "react";
import { isDesktop, unsubscribe } from "../bridge/bridge";
import { onCloseRequested, onIndexProgress, onLibraryChanged, onOpenProject } from "../bridge/events";
import { LibraryView } from "../library/LibraryView";
import { EditorScreen } from "../editor/EditorScreen";
import { useAppStore, useStore, useTranslator } from "../store/StoreProvider";
import { Button, HoverTooltip, SegmentedControl } from "../theme/controls";
import { Omnibox } from "./Omnibox";
import { ScriptDialog } from "./ScriptDialog";
import { StatusBar } from "./StatusBar";
import { UpdateBanner } from "./UpdateBanner";
import { PreviewOverlay } from "./PreviewOverlay";
import { SettingsModal } from "../settings/SettingsModal";
import { offerKeptWork, openPendingProject, reloadLibrary, runStartup } from "./startup";
import { KeptWorkDialog } from "./KeptWorkDialog";
import { platformSuffix } from "../text/translate";

let startedOnce = false;

export function BrandMark() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" aria-hidden="true">
      <rect x="2.5" y="10" width="5.5" height="4" rx="1.3" fill="#fff" fillOpacity=".28" />
      <rect x="9.4" y="10" width="5.2" height="4" rx="1.3" fill="var(--accent)" />
      <rect x="16" y="10" width="5.5" height="4" rx="1.3" fill="#fff" fillOpacity=".28" />
      <path d="M8.9 3.2h6.2L12 6.6z" fill="var(--accent)" />
      <rect x="11.1" y="3.6" width="1.8" height="16.8" rx=".9" fill="var(--accent)" />
    </svg>
  );
}


export function App() {
  const store = useAppStore();
  const { screen, setScreen, bin, setShowSettings, showSettings } = useStore();
  const t = useTranslator();

  useEffect(() => {
    if (!isDesktop()) return;
    if (!startedOnce) {
      startedOnce = true;
      void runStartup(store);
      // A project handed over at the start opens once the earlier run's work is decided on.
      void offerKeptWork(store).then(() => openPendingProject(store));
    } else void openPendingProject(store);
    const subs = [
      onIndexProgress((p) => store.actions.setIndexProgress(p)),
      onOpenProject(() => void openPendingProject(store)),
      onLibraryChanged(() => void reloadLibrary(store)),
      onCloseRequested(() => store.actions.requestClose()),
    ];
    return () => subs.forEach(unsubscribe);
  }, [store]);

  const tabs = [
    { value: "library" as const, label: t("nav.library") },
    {
      value: "editor" as const,
      label: (
        <span className="tab-label">
          {t("nav.editor")}
          {bin.length > 0 ? <span className="tab-badge tabular">{bin.length}</span> : null}
        </span>
      ),
    },
  ];

  return (
    <div className="app">
      <header className="app-header" style={{ paddingLeft: platformSuffix === "mac" ? 80 : 16 }} data-drag-region>
        <div className="app-header-left">
          <div className="brand">
            <BrandMark />
            <span className="brand-name">
              Tolvane<span className="brand-dot">.</span>
            </span>
          </div>
          <SegmentedControl<"library" | "editor">
            options={tabs}
            value={screen === "editor" ? "editor" : "library"}
            onChange={(v) => setScreen(v)}
          />
        </div>
        <div className="app-header-mid">
          <Omnibox />
        </div>
        <div className="app-header-right">
          <HoverTooltip label={t("common.settings")}>
            <Button variant="ghost" size="icon" aria-label={t("common.settings")} onClick={() => setShowSettings(true)}>
              <Gear size={16} />
            </Button>
          </HoverTooltip>
        </div>
      </header>
      <main className="app-screen">{screen === "editor" ? <EditorScreen /> : <LibraryView />}</main>
      <StatusBar />
      <UpdateBanner />
      {showSettings ? <SettingsModal /> : null}
      <PreviewOverlay />
      <ScriptDialog />
      <KeptWorkDialog />
    </div>
  );
}
