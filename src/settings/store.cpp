/*
 * Wraps the file helpers for small state files: a failed read becomes an empty optional, a damaged
 * file is moved aside with a warning, and a failed write is returned.
 */
#include "settings/store.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "util/files.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;

std::optional<std::string> read_bookkeeping(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

void set_aside_damaged(const fs::path& path, std::string_view why) {
  auto moved = util::move_aside_damaged(path);
  auto log = util::applog::logger(util::log_target::kSettings);
  // A failed move is only logged, so the caller carries on the same way in both cases.
  if (!moved) {
    log->warn("{} cannot be read ({}) and could not be moved aside: {}", path.string(), why, moved.error());
  } else {
    log->warn("{} cannot be read ({}); kept as {}", path.string(), why, moved->string());
  }
}

Status write_bookkeeping(const fs::path& path, std::string_view text) {
  // One mutex serves all paths, so writes to different files wait for each other too.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto st = util::write_file_atomic(path, text);
  if (!st) return st;
  return {};
}

}  // namespace tolvane::settings
