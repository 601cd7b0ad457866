// Encoder settings and failure summaries shared by the export steps and the playback proxies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export/compose.hpp"
#include "util/result.hpp"

namespace tolvane::exporter {

// Number forms of filter text: shortest round-trip decimal without exponent ("29.97", "30"),
// one fixed decimal ("240.0") and three ("2.500").
std::string rate_text(double v);
std::string one_decimal(double v);
std::string three_decimals(double v);

// One side of a crop window: `length` rounded, kept within 2..`limit`, made even. A `limit`
// below 2 leaves no valid size and fails.
Result<std::uint32_t> even_crop_size(double length, std::uint32_t limit);

// A piecewise-linear expression in `t` through (time, value) pairs in the order given: the first
// value before the first key, the last after the last; repeated times keep the first pair.
std::string keyframe_expression(const std::vector<std::pair<double, double>>& keys);

// The video filter chain of one clip on a `w` × `h` frame at `fps`: a letterbox fit of the whole
// source, or a crop window that follows the clip's keyframes. `source` is the probed size.
Result<std::string> clip_video_filter(std::uint32_t w, std::uint32_t h, double fps,
                                      std::optional<std::pair<std::uint32_t, std::uint32_t>> source,
                                      const std::optional<ClipReframe>& reframe);

// H.264 settings: libx264 "veryfast", CRF 20 for films (export quality) or 23, yuv420p.
std::vector<std::string> encode_video_args(bool export_quality);

// The last four non-blank lines of a helper program's error output joined with " | ", or
// "未知错误" when there are none. Invalid UTF-8 is replaced by U+FFFD.
std::string stderr_tail(std::string_view err);

}  // namespace tolvane::exporter
