// Per-user folders of the application (XDG base directories).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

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

// The application's data folders as one value handed to the code that keeps files there.
// `system()` resolves the XDG folders; tests root them in a temporary folder.
// Creates the folder (and its parents) when missing, the folder itself with mode 0700, and
// narrows an existing folder of ours that others could read to its owner: the library's index,
// thumbnails and session are nobody else's business.
Status ensure_private_dir(const std::filesystem::path& dir);

class AppDirs {
 public:
  static AppDirs system();
  static AppDirs rooted(const std::filesystem::path& root);
  // A resolver that always fails with `why` (no home folder, no access).
  static AppDirs unresolvable(std::string why);

  // The app data folder, created with its parents; the failure text is the I/O error's.
  Result<std::filesystem::path> app_data() const;
  // The local data folder (thumbs, frames), created with its parents.
  Result<std::filesystem::path> local_data() const;

 private:
  std::optional<std::filesystem::path> app_data_, local_data_;
  std::string why_;
};

// Folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace tolvane::platform
