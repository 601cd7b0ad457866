// Encoder settings and failure summaries shared by the export steps and the playback proxies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::exporter {

// H.264 settings: libx264 "veryfast", CRF 20 for films (export quality) or 23, yuv420p.
std::vector<std::string> encode_video_args(bool export_quality);

// The last four non-blank lines of a helper program's error output joined with " | ", or
// "未知错误" when there are none. Invalid UTF-8 is replaced by U+FFFD.
std::string stderr_tail(std::string_view err);

}  // namespace tolvane::exporter
