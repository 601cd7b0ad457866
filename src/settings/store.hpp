// Reading and writing the bookkeeping files of the app data folder.
//
// Every file is written to "<name>.tmp" and renamed over the final name, so a crash or a full
// disk leaves the old content. A file that exists but cannot be parsed is moved aside as
// "<name>.damaged-<unix time>" with a Warn line before anything writes the name again: the
// callers then see an empty value, and the user's data is still on disk to be recovered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tolvane::settings {

// The file's bytes, or nothing when it is missing or cannot be read.
std::optional<std::string> read_bookkeeping(const std::filesystem::path& path);

// Moves a file that failed to parse out of the way; `why` goes into the log line.
void set_aside_damaged(const std::filesystem::path& path, std::string_view why);

// Atomic write; writes of the process are serialised so two savers never share a temporary.
Status write_bookkeeping(const std::filesystem::path& path, std::string_view text);

}  // namespace tolvane::settings
