#include "export/filters.hpp"

#include "export/subtitles.hpp"
#include "media.hpp"

namespace tolvane::exporter {

std::vector<std::string> encode_video_args(bool export_quality) {
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", export_quality ? "20" : "23", "-pix_fmt", "yuv420p"};
}

std::string stderr_tail(std::string_view err) {
  const std::string text = media::lossy_utf8(err);
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_unicode_space(line).empty()) kept.push_back(line);
  }
  if (kept.empty()) return "未知错误";
  std::string out;
  for (std::size_t i = kept.size() > 4 ? kept.size() - 4 : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += kept[i];
  }
  return out;
}

}  // namespace tolvane::exporter
