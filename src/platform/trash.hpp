// Moving files to the desktop's trash (the freedesktop trash, through GIO).
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace tolvane::platform::trash {

// Moves one file or folder to the trash. The path is first resolved to its canonical form (a
// missing path is an error). Nothing is ever deleted outright: where no trash folder can be
// used (another file system without one), the call fails and the file stays where it is.
// The failure text is GIO's or the file system's.
Status move_to_trash(const std::filesystem::path& path);

}  // namespace tolvane::platform::trash
