// The cut editor's unsaved work, kept outside the page so that it outlives the program: the
// page hands it over as it changes and drops it once the cut is saved or discarded, closing the
// window asks while it is kept, and the next start offers it back. One file, "working.json" in
// the app data folder, always written whole to a temporary name and renamed over, so a kill at
// any moment leaves the last whole state. The record is the page's own (an object); it is
// stored as given.
#pragma once

#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::cuts {

Status keep_working_state(const platform::AppDirs& dirs, const util::json& state);
// The kept record, or null when none is kept (a damaged file is set aside).
util::json load_working_state(const platform::AppDirs& dirs);
Status drop_working_state(const platform::AppDirs& dirs);
// Whether unsaved work is kept: a file stands, whether or not it can be read.
bool working_state_kept(const platform::AppDirs& dirs);

}  // namespace tolvane::cuts
