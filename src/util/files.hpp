// File helpers: whole-file reads and atomic writes.
#pragma once

#include <filesystem>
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

// The system's text for errno `err`.
std::string errno_text(int err);

}  // namespace tolvane::util
