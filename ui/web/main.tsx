// Entry point: installs the error forwarding, then mounts the application into "root".
import "./theme/theme.css";
import "./theme/controls.css";
import "./shell/shell.css";
import "./library/library.css";
import "./editor/editor.css";
import "./settings/settings.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { isDesktop } from "./bridge/bridge";
import { keepWorkingState } from "./bridge/commands";
import { App } from "./shell/App";
import { installErrorForwarding } from "./shell/errorForwarding";
import { createAppStore } from "./store/appStore";
import { StoreProvider } from "./store/StoreProvider";
import { createWorkingState, sessionStore } from "./store/workingState";

installErrorForwarding();

// A page loaded again after its process ended comes back where it was; unsaved work also
// outlives the program, in the back end.
const working = createWorkingState(sessionStore(), (record) => (isDesktop() ? keepWorkingState(record) : Promise.resolve()));
const store = createAppStore(working.restored(), working);
working.follow(store);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StoreProvider store={store}>
      <App />
    </StoreProvider>
  </StrictMode>,
);
