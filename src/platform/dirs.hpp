// Per-user folders of the application (XDG base directories).
#pragma once

#include <filesystem>

namespace tolvane::platform {

// The application identifier that names the per-user folders.
inline constexpr const char* kAppIdentifier = "com.tolvane.app";

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>). Bookkeeping files, the
// index database and models.
std::filesystem::path app_data_dir();
// The same folder: thumbnails and frames are referenced by index rows, so they must not live
// in a cache folder that cleaners empty.
std::filesystem::path local_data_dir();
// $XDG_STATE_HOME/<identifier>/logs (default ~/.local/state/<identifier>/logs).
std::filesystem::path log_dir();
// The user's Videos folder from the XDG user dirs, else $HOME.
std::filesystem::path videos_dir();
// $HOME, or the password database's home folder when it is unset.
std::filesystem::path home_dir();

// Folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace tolvane::platform
