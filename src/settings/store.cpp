#include "settings/store.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "applog.hpp"
#include "util/files.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;

std::optional<std::string> read_bookkeeping(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void set_aside_damaged(const fs::path& path, std::string_view why) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // Never replace an earlier damaged copy: add a counter until the name is free.
  fs::path aside;
  int err = 0;
  for (int n = 0; n < 1000; ++n) {
    aside = path;
    aside += ".damaged-" + std::to_string(secs) + (n ? "-" + std::to_string(n) : "");
    err = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err != EEXIST) break;
  }
  auto log = applog::logger("tolvane_lib::settings");
  if (err) {
    log->warn("{} cannot be read ({}) and could not be moved aside: {}", path.string(), why, util::errno_text(err));
  } else {
    log->warn("{} cannot be read ({}); kept as {}", path.string(), why, aside.string());
  }
}

Status write_bookkeeping(const fs::path& path, std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto st = util::write_file_atomic(path, text);
  if (!st) return st;
  return {};
}

}  // namespace tolvane::settings
