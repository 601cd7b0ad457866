// Burned-in subtitles: the film's cues as an Advanced SubStation Alpha script ("v4.00+") for
// ffmpeg's "ass" filter. One bold Arial style per distinct size, colour and placement, sizes
// scaled from a 1080-pixel reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/compose.hpp"
#include "util/result.hpp"

namespace tolvane::exporter {

// An event boundary: h:mm:ss.cc, negative times as 0, rounded to whole centiseconds first.
std::string ass_timestamp(double seconds);

// "&H00" + blue, green, red of a "#RRGGBB" text (any number of leading "#"); white otherwise.
std::string ass_colour(std::string_view color);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The script text of `cues` on a `width` × `height` frame; `default_style` applies to every
// cue without a style of its own.
std::string ass_script(const std::vector<Subtitle>& cues, const std::optional<SubtitleStyle>& default_style,
                       std::uint32_t width, std::uint32_t height);

// Writes `ass_script` to `path`; the failure text is the system's error text.
Status write_ass_subtitles(const std::vector<Subtitle>& cues, const std::optional<SubtitleStyle>& default_style,
                           std::uint32_t width, std::uint32_t height, const std::filesystem::path& path);

}  // namespace tolvane::exporter
