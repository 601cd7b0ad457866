// Sharing server files: the file keys that stand for library paths, the key table, the checks
// that keep every answer inside the library, byte ranges, download names and clip cuts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tolvane::share {

namespace fs = std::filesystem;

inline constexpr std::size_t kFileTableLimit = 50'000;
inline constexpr std::uint64_t kChunkBytes = 65'536;
// The longest stretch one cut copies; longer ones are downloaded whole.
inline constexpr double kMaxCutSeconds = 3600.0;

// Key → path of the files that searches handed out; cleared whole when a new key meets the limit.
class FileTable {
 public:
  // The 24-character key of `path` (empty for an empty path), recorded on the way with the
  // library file it stands for, when it is a picture of one (a thumbnail).
  std::string record(std::string_view secret, const std::string& path, const std::string& owner = {});
  std::optional<std::string> lookup(std::string_view key) const;
  // The library file of a thumbnail's key; none for any other key.
  std::optional<std::string> owner(std::string_view key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> map_;  // key → path, owner
};

// The key of a path without recording it.
std::string file_key(std::string_view secret, std::string_view path);

// Whether `path` (links resolved) is a regular file inside one of `roots` (links resolved).
// A path with a NUL byte, or a link that leads out of every root, is refused.
bool inside_roots(const fs::path& path, const std::vector<fs::path>& roots);

// The media type of a file name by its extension, ignoring case; "application/octet-stream".
std::string content_type_for_name(std::string_view file_name);

// --- Byte ranges ---------------------------------------------------------------------------------

struct RangeAnswer {
  enum Kind { Whole, Partial, Multiple, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0, last = 0;  // inclusive, for Partial
};
// A Range header (or none) judged against a file size.
RangeAnswer judge_range(const std::optional<std::string>& header, std::uint64_t size);

// "attachment; filename=\"plain\"; filename*=UTF-8''encoded".
std::string content_disposition(std::string_view name);

// --- Clip cuts -----------------------------------------------------------------------------------

std::string cut_extension(const fs::path& source);
std::string clip_time_label(double seconds);
std::string clip_download_name(const fs::path& source, double start, double end);
// The name of a download of the whole file: the file name, or "file".
std::string whole_download_name(const fs::path& source);
// Seconds with exactly three decimals ("12.500").
std::string three_decimals(double v);
// The arguments after the program for a stream-copy cut; with `max_bytes`, ffmpeg stops
// writing at that size ("-fs" before the output).
std::vector<std::string> cut_arguments(const fs::path& source, const fs::path& output, double start, double end,
                                       std::optional<std::uint64_t> max_bytes = std::nullopt);
// The ffmpeg that cuts and its no-progress limit (a cut copies the stretch, taking as long as
// it is: it is stopped only when it stands still); tests replace both.
struct CutTool {
  std::string ffmpeg;  // empty: the helper program found as for every other ffmpeg run
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
};
// Runs ffmpeg for the cut on the calling thread; the failure text is ffmpeg's error output, or
// which run timed out on which file.
Status share_cut_clip(const fs::path& source, const fs::path& output, double start, double end,
                      std::optional<std::uint64_t> max_bytes = std::nullopt, const CutTool& tool = {});
// Deletes files of `folder` last written more than an hour ago; every failure is ignored.
void purge_share_tmp(const fs::path& folder);
// 16 random lower-case hexadecimal characters.
std::string random_hex16();

}  // namespace tolvane::share
