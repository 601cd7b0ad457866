/*
 * Works out the per-user folders from environment variables, with fallbacks under the home folder,
 * and creates the data folders on demand. An AppDirs value holds paths fixed when it was made;
 * nothing touches the disk until app_data() or local_data() is called, and each call checks the
 * folder again. Failures there come back as text in the result.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tolvane::platform {
namespace fs = std::filesystem;
namespace {

// An XDG variable counts only when it holds an absolute path.
fs::path xdg_dir(const char* var, const char* fallback_under_home) {
  // Unset, empty and relative values all lead to the fallback under the home folder.
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return fs::path(v);
  return home_dir() / fallback_under_home;
}

// Reads XDG_VIDEOS_DIR from user-dirs.dirs: a line of the form XDG_VIDEOS_DIR="$HOME/Videos".
fs::path xdg_user_dir(const std::string& key) {
  const fs::path file = xdg_dir("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The slash after $HOME is dropped, because joining an absolute path would replace the home
    // folder: "$HOME/Videos" is cut at 6 to "Videos", then joined.
    if (value.rfind("$HOME", 0) == 0) return home_dir() / value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return {};
}

}  // namespace

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  if (h && h[0]) return fs::path(h);
  // Reached when HOME is unset or empty. The entry is static storage of the C library, so the path
  // is copied out at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }

fs::path local_data_dir() { return app_data_dir(); }

fs::path log_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "logs"; }

fs::path videos_dir() {
  fs::path v = xdg_user_dir("XDG_VIDEOS_DIR");
  std::error_code ec;
  // "$HOME/" alone means the user has no Videos folder.
  if (!v.empty() && v != home_dir() && fs::is_directory(v, ec)) return v;
  return home_dir();
}

AppDirs AppDirs::system() {
  AppDirs d;
  d.app_data_ = app_data_dir();
  d.local_data_ = local_data_dir();
  return d;
}

// Here the two folders differ, whereas system() gives the same one for both.
AppDirs AppDirs::rooted(const fs::path& root) {
  AppDirs d;
  d.app_data_ = root / "data";
  d.local_data_ = root / "local";
  return d;
}

// Leaves both paths empty, which is what makes ensure_dir answer with `why`.
AppDirs AppDirs::unresolvable(std::string why) {
  AppDirs d;
  d.why_ = std::move(why);
  return d;
}

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Every failure names its folder: "Read-only file system" alone does not say where.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(dir.parent_path().string() + ": " + ec.message());
  // mkdir sets the mode at creation, so the folder is never open to others even briefly. EEXIST
  // passes because the folder usually exists already; the stat below then rules out a plain file
  // of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir.string() + ": " + std::strerror(errno));
  // A folder made by an earlier version (or by someone's umask) is narrowed to its owner.
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return fail(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(sb.st_mode)) return fail(dir.string() + ": not a folder");
  // Masking with 0700 only removes rights: 0755 becomes 0700, and 0550 becomes 0500. A folder
  // owned by another user is left as it is.
  if ((sb.st_mode & 077) != 0 && sb.st_uid == ::geteuid()) ::chmod(dir.c_str(), sb.st_mode & 0700);
  return {};
}

namespace {
Result<fs::path> ensure_dir(const std::optional<fs::path>& dir, const std::string& why) {
  if (!dir) return fail(why);
  TOLVANE_TRY(ensure_private_dir(*dir));
  return *dir;
}
}  // namespace

Result<fs::path> AppDirs::app_data() const { return ensure_dir(app_data_, why_); }
Result<fs::path> AppDirs::local_data() const { return ensure_dir(local_data_, why_); }

fs::path executable_dir() {
  std::error_code ec;
  // On Linux this link points to the running binary; if it cannot be read, the working directory
  // is used instead.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace tolvane::platform
