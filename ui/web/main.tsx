// Entry point: installs the error forwarding, then mounts the application into "root".
import "./theme/theme.css";
import "./theme/controls.css";
import "./shell/shell.css";
import "./library/library.css";
import "./editor/editor.css";
import "./settings/settings.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./shell/App";
import { installErrorForwarding } from "./shell/errorForwarding";
import { StoreProvider } from "./store/StoreProvider";

installErrorForwarding();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StoreProvider>
      <App />
    </StoreProvider>
  </StrictMode>,
);
