// File helpers: whole-file reads and atomic writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tolvane::util {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path);

// Writes `data` under a temporary name in the same folder (`tmp_path`, default the final name
// plus ".tmp"), flushes it to disk and renames it over `path`, so readers see the old content
// or the new one, never a part. The folder is created when missing.
Status write_file_atomic(const fs::path& path, std::string_view data, const fs::path& tmp_path = {});

// Creates or truncates `path` and writes `data` (for files that are not shared with readers).
Status write_file(const fs::path& path, std::string_view data);

// Renames a damaged file to "<name>.damaged-<unix time>" (a counter added while that name is
// taken, so an earlier copy is never replaced); the new name, or the system's error text.
Result<fs::path> move_aside_damaged(const fs::path& path);

// A file's identity and times, to tell whether it changed since: a rewrite in place moves its
// times, a replacement by rename gives another inode.
struct FileStamp {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool regular = false;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path` as it is now (links followed), or nothing when it cannot be read.
std::optional<FileStamp> file_stamp(const fs::path& path);

// The system's text for errno `err`.
std::string errno_text(int err);

}  // namespace tolvane::util
