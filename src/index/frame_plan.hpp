// Frame planning: at which times of a file the indexing pass takes frames. Photos give one
// frame; videos up to ten minutes are scanned for scene changes and their frames spread over
// the scenes; longer videos and videos without scene changes are sampled evenly. At most 16.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace tolvane::index {

inline constexpr double kLongestScannedVideo = 600.0;
inline constexpr std::size_t kMaxFramesPerFile = 16;

// Even spread: (i + 0.5) × D / n with n = clamp(floor(D / 2), 1, 16); [0] for photos and
// videos without a positive duration.
std::vector<double> uniform_frame_times(std::string_view kind, std::optional<double> duration);

// Scene-change times reported by ffmpeg's scene filter (threshold 0.4), sorted, near
// duplicates merged. Empty when ffmpeg cannot run, or makes no progress for `stall_limit`. The
// scan decodes on `decode_threads` threads (0: as many as ffmpeg likes); the cuts do not depend
// on it. Two suit scans that run beside inference: the whole file is decoded, and more threads
// mostly add overhead.
std::vector<double> detect_scene_cuts(platform::ProcessRunner& runner, const std::string& ffmpeg,
                                      const std::filesystem::path& path, int decode_threads = 2,
                                      std::chrono::milliseconds stall_limit = std::chrono::seconds(30));

// Scene cuts out of ffmpeg's showinfo log (standard error).
std::vector<double> parse_scene_cuts(std::string_view log);

// Frame times from scene cuts: each scene gets round(L / 2) samples (at least 1), at most 16
// over the file.
std::vector<double> frame_times_from_cuts(const std::vector<double>& cuts, double duration);

// The plan of one file: runs ffmpeg for videos of up to 600 s (see `detect_scene_cuts` for
// `decode_threads`).
std::vector<double> plan_frame_times(platform::ProcessRunner& runner, const std::string& ffmpeg,
                                     const std::filesystem::path& path, std::string_view kind,
                                     std::optional<double> duration, int decode_threads = 2,
                                     std::chrono::milliseconds stall_limit = std::chrono::seconds(30));

}  // namespace tolvane::index
