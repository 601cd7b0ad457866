// Readers of positions recorded in video files as text: ISO 6709 location tags and SRT-style
// telemetry lines (sidecar files and subtitle tracks), the copy of one stream out of a video,
// and the plausibility rule every reader applies. The readers are pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "media/media.hpp"
#include "util/json.hpp"

namespace tolvane::places {

// Latitude (north positive), longitude (east positive), in degrees.
using Location = std::pair<double, double>;

// Both finite, within ±90 / ±180, and not within 0.0001° of 0°, 0°.
bool is_plausible_location(double lat, double lon);

// A tag whose name contains "location" (any case) with a string value in decimal-degree ISO
// 6709 form ("+37.7749-122.4194+010.000/"); degree-minute forms are refused.
std::optional<Location> parse_iso6709(std::string_view key, const util::json& value);

// The number after `label` in `line` (": " skipped), or none.
std::optional<double> parse_labelled_number(std::string_view line, std::string_view label);

// The first plausible position of the text's lines: "latitude: … longitude: …" (also the
// misspelling "longtitude") or "GPS(lon, lat, …)".
std::optional<Location> parse_srt_telemetry(std::string_view text);

// The first 120 packets ("data": copied unchanged) or cues ("srt") of stream `index` of the
// video, as ffmpeg writes them to its standard output; none when ffmpeg cannot run or writes
// nothing. ffmpeg reads on until it has them, and is stopped when it makes no progress for the
// tools' stall limit. When ffmpeg could not start or was stopped, `unread` (when given) gets why.
std::optional<std::string> extract_telemetry_stream(const media::MediaTools& tools, const std::filesystem::path& path,
                                                    std::uint32_t index, std::string_view format,
                                                    std::string* unread = nullptr);

}  // namespace tolvane::places
