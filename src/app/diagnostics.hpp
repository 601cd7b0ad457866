// The script evaluated at every page load: when the interface has not mounted into "root"
// within 4 s, it shows a full-window report of what went wrong (script errors, failed
// loads, content-security refusals, and a fresh fetch of every script and style sheet).
// With TOLVANE_BRIDGE_SELF_CHECK=1 in the environment it also checks the bridge once the
// interface has mounted and logs what it found, card thumbnails included (used by the
// end-to-end test). With TOLVANE_PAGE_PROBE=1 it logs where the visible controls are on the
// screen whenever that changes, for tests that drive the window with real X input.
#pragma once

namespace tolvane::app {

extern const char* const LOAD_DIAGNOSTICS_SCRIPT;

}  // namespace tolvane::app
