// What ffprobe says about a file: its first video stream, sound, and the library's probe.
#include "media/media.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "media/media_internal.hpp"

namespace tolvane::media {

using namespace detail;

namespace {

// The frame-rate rule: "num/den" with both parts non-zero.
std::optional<double> parse_rate(const util::json& stream, const char* key) {
  auto text = util::get_string(stream, key);
  if (!text) return std::nullopt;
  const auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view all(*text);
  auto num = parse_f64(trim(all.substr(0, slash)));
  auto den = parse_f64(trim(all.substr(slash + 1)));
  if (!num || !den || *num == 0.0 || *den == 0.0) return std::nullopt;
  return *num / *den;
}

// A JSON integer that is not negative, as its low 32 bits.
std::optional<uint32_t> dimension(const util::json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
  }
  return std::nullopt;
}

// Whether a video stream is shown turned by 90 or 270 degrees: its display matrix ("rotation"
// in the side data), else the older "rotate" tag.
bool quarter_turned_stream(const util::json& stream) {
  std::optional<double> degrees;
  if (auto side = stream.find("side_data_list"); side != stream.end() && side->is_array()) {
    for (const auto& d : *side) {
      if (!d.is_object()) continue;
      auto r = d.find("rotation");
      if (r != d.end() && r->is_number()) {
        degrees = r->get<double>();
        break;
      }
    }
  }
  if (!degrees) {
    if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object())
      if (auto rotate = util::get_string(*tags, "rotate")) degrees = parse_f64(trim(*rotate));
  }
  if (!degrees || !std::isfinite(*degrees)) return false;
  const long quarter = std::lround(*degrees / 90.0);
  return std::fabs(*degrees - 90.0 * static_cast<double>(quarter)) < 1.0 && (quarter % 2) != 0;
}

}  // namespace

namespace detail {

std::vector<std::string> probe_input_args(const fs::path& path) {
  return {"-protocol_whitelist", "file", ffmpeg_input(path)};
}

}  // namespace detail

std::optional<std::string> media_kind(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  ext = lower_ascii(std::move(ext));
  static constexpr std::array<std::string_view, 9> kImage = {"jpg", "jpeg", "png", "webp", "gif",
                                                            "bmp", "tif",  "tiff", "heic"};
  static constexpr std::array<std::string_view, 11> kClip = {"mp4", "mov", "mkv", "webm", "avi", "m4v",
                                                           "wmv", "flv", "mpg", "mpeg", "ogv"};
  if (std::find(kImage.begin(), kImage.end(), ext) != kImage.end()) return "image";
  if (std::find(kClip.begin(), kClip.end(), ext) != kClip.end()) return "clip";
  return std::nullopt;
}

namespace {

// Rates cameras record at: an average elsewhere comes from variable-rate material.
bool common_rate(double r) {
  static constexpr double kRates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 48, 50, 60000.0 / 1001, 60,
                                      100, 120000.0 / 1001, 120, 240};
  for (double c : kRates)
    if (std::fabs(r - c) < 0.01) return true;
  return false;
}

// ffprobe's format names of single pictures: the image2 demuxer, the "<codec>_pipe" ones, GIF.
bool picture_format(std::string_view name) {
  return name == "image2" || name == "gif" || (name.size() > 5 && name.ends_with("_pipe"));
}

// Why an ffprobe run that gave nothing is no verdict on the file: it could not be started, or
// its time limit stopped it (a stalled network share is not the file's fault).
std::string no_verdict(const Ran& ran) {
  if (ran.timed_out) return ran.error;
  return "ffprobe could not be started: " + ran.error;
}

}  // namespace

bool is_still_image(const fs::path& path, const std::optional<VideoInfo>& probe) {
  if (media_kind(path) == std::optional<std::string>("image")) return true;
  if (probe && probe->picture) return true;
  return is_heif_file(path);
}

std::optional<VideoInfo> parse_probe_output(std::string_view out) {
  auto doc = util::parse_json(out);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto streams = doc->find("streams");
  if (streams == doc->end() || !streams->is_array() || streams->empty()) return std::nullopt;
  const util::json* video = nullptr;
  for (const auto& s : *streams) {
    if (util::get_string(s, "codec_type") == "video") {
      video = &s;
      break;
    }
  }
  if (!video) return std::nullopt;
  auto w = dimension(*video, "width");
  auto h = dimension(*video, "height");
  if (!w || !h) return std::nullopt;
  VideoInfo info;
  info.width = *w;
  info.height = *h;
  if (quarter_turned_stream(*video)) std::swap(info.width, info.height);
  info.fps = parse_rate(*video, "avg_frame_rate");
  const auto nominal = parse_rate(*video, "r_frame_rate");
  if (!info.fps || (!common_rate(*info.fps) && nominal && common_rate(*nominal))) info.fps = nominal;
  auto format = doc->find("format");
  if (format != doc->end()) {
    if (auto name = util::get_string(*format, "format_name")) info.picture = picture_format(*name);
    if (auto dur = util::get_string(*format, "duration")) {
      auto v = parse_f64(*dur);
      if (v && *v > 0) info.duration = *v;
    }
  }
  return info;
}

std::optional<VideoInfo> probe_video(const MediaTools& tools, const fs::path& path) {
  std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  auto out = run(tools, tools.ffprobe, Limit::Probe, path, std::move(args));
  if (!out) return std::nullopt;
  return parse_probe_output(out->out);
}

std::optional<VideoInfo> probe_video(const fs::path& path) { return probe_video(default_media_tools(), path); }

bool has_audio_stream(const MediaTools& tools, const fs::path& path) {
  std::vector<std::string> args = {"-v", "quiet", "-select_streams", "a", "-show_entries", "stream=index", "-of",
                                   "csv=p=0"};
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  auto out = run(tools, tools.ffprobe, Limit::Probe, path, std::move(args));
  return out && !out->out.empty();
}

bool has_audio_stream(const fs::path& path) { return has_audio_stream(default_media_tools(), path); }

MediaProbe probe_media(const MediaTools& tools, const fs::path& path, std::string_view kind) {
  MediaProbe out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.reason = std::string("cannot be read: ") + std::strerror(errno);
    return out;  // gone or unreachable right now: nothing to remember
  }
  if (st.st_size == 0) {
    out.state = MediaProbe::State::Unreadable;
    out.reason = "the file is empty";
    return out;
  }
  if (kind == "image") {
    if (auto info = probe_photo(tools, path)) {
      out.state = MediaProbe::State::Readable;
      out.info = *info;
      return out;
    }
    if (is_heif_file(path)) {
      out.state = MediaProbe::State::Unreadable;
      out.reason = "the HEIF picture cannot be read (" + heif_read_error(path) + ")";
      return out;
    }
    // A photo no reader understands. Only when ffprobe could not even be started is that no
    // verdict on the file.
    std::vector<std::string> args = {"-v", "quiet", "-show_entries", "format=format_name", "-of", "csv=p=0"};
    for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
    if (auto ran = run(tools, tools.ffprobe, Limit::Probe, path, std::move(args)); !ran) {
      out.reason = no_verdict(ran);
      return out;
    }
    out.state = MediaProbe::State::Unreadable;
    out.reason = "not a picture that can be read";
    return out;
  }
  std::vector<std::string> args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  auto probed = run(tools, tools.ffprobe, Limit::Probe, path, std::move(args));
  if (!probed) {
    out.reason = no_verdict(probed);
    return out;
  }
  auto info = parse_probe_output(probed->out);
  if (info && info->width > 0 && info->height > 0) {
    out.state = MediaProbe::State::Readable;
    out.info = *info;
    return out;
  }
  out.state = MediaProbe::State::Unreadable;
  // ffprobe's own words name the fault ("moov atom not found"); its first line is enough,
  // without the demuxer's "[mov,mp4,… @ 0x…] " or the input's name in front.
  std::string err = std::string(trim(lossy_utf8(probed->err)));
  if (auto nl = err.find('\n'); nl != std::string::npos) err.resize(nl);
  if (err.starts_with("[")) {
    if (auto close = err.find("] "); close != std::string::npos) err.erase(0, close + 2);
  }
  const std::string prefix = ffmpeg_input(path) + ": ";
  if (err.starts_with(prefix)) err.erase(0, prefix.size());
  if (info) out.reason = "the video has no picture size";
  else out.reason = err.empty() ? "no video stream" : "no video stream (" + err + ")";
  return out;
}

}  // namespace tolvane::media
