// The script evaluated at every page load: when the interface has not mounted into "root"
// within 4 s, it shows a full-window report of what went wrong (script errors, failed
// loads, content-security refusals, and a fresh fetch of every script and style sheet).
#pragma once

namespace tolvane::lib {

extern const char* const LOAD_DIAGNOSTICS_SCRIPT;

}  // namespace tolvane::lib
