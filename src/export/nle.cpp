#include "export/nle.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "media/media.hpp"

namespace tolvane::exporter {
namespace {

constexpr const char* kEmptyTimeline = "时间线为空";

struct Grid {
  std::int64_t n;
  std::int64_t d;
};

// NTSC rates only when the rate is one: 30 fps on the 1001/30000 grid would drift 3.6 s an hour.
Grid grid_for(double r) {
  constexpr double kNtscTolerance = 0.005;
  if (std::fabs(r - 30000.0 / 1001) < kNtscTolerance) return {1001, 30000};
  if (std::fabs(r - 24000.0 / 1001) < kNtscTolerance) return {1001, 24000};
  if (std::fabs(r - 60000.0 / 1001) < kNtscTolerance) return {1001, 60000};
  return {1, round_i64(r)};
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t p = 0;
  if (!__builtin_mul_overflow(a, b, &p)) return p;
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string shortest(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string two_digits(std::int64_t v) {
  std::string s = std::to_string(v);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

// The last component of a path text ("/" separates), or none for an empty path, a root or
// a path that ends in "..".
std::optional<std::string> clip_name(std::string_view path) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") last = std::string(part);
    pos = next + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Where one clip stands: `frames` frames of the timeline from `offset` (the film's frames, from
// the cumulative timeline), showing `shown` frames of its source from `source_in`. Both ends lie
// on the frame grid and inside the source's `media` frames: a clip that would end past its media
// starts earlier, and one longer than its media (a one-frame file under the 0.1 s minimum) shows
// all of it and leaves the rest of its place empty, so later clips stay where the film has them.
struct Placement {
  std::string name;  // escaped for XML
  std::int64_t offset = 0, frames = 0, source_in = 0, shown = 0, media = 0;
  bool sound = true;
};

// `sound`: whether the placements say if their files carry sound (another probe of each).
std::vector<Placement> place_clips(const NleRequest& req, double r, bool sound) {
  std::vector<double> lengths;
  for (const auto& c : req.clips) lengths.push_back(std::max(c.end - c.start, 0.1));
  const std::vector<std::int64_t> frames = timeline_frames(lengths, r);
  std::vector<Placement> out;
  std::int64_t at = 0;
  for (std::size_t k = 0; k < req.clips.size(); ++k) {
    const ExportClip& c = req.clips[k];
    const fs::path source = media::real_path(c.path);
    const auto info = media::probe_video(source);
    // A still lasts as long as its clip (ffprobe's length of a photo is one frame); it carries no
    // sound, and neither does a film without an audio stream (one that cannot be probed may).
    const bool still = media::is_still_image(source, info);
    Placement p;
    p.name = xml_escape(clip_name(c.path).value_or("clip" + std::to_string(k)));
    p.offset = at;
    p.frames = frames[k];
    p.source_in = std::max<std::int64_t>(round_i64(c.start * r), 0);
    const double length = info && info->duration ? *info->duration : c.end + 1;
    p.media = still ? p.source_in + p.frames : std::max<std::int64_t>(round_i64(length * r), 1);
    p.shown = std::min(p.frames, p.media);
    p.source_in = std::min(p.source_in, p.media - p.shown);
    p.sound = sound && !still && (!info || media::has_audio_stream(source));
    out.push_back(std::move(p));
    at += frames[k];
  }
  return out;
}

std::string fcpxml_document(const NleRequest& req, double r, std::uint32_t w, std::uint32_t h) {
  const Grid g = grid_for(r);
  const std::string title = req.title.value_or("Tolvane Cut");
  std::string assets;
  std::string spine;
  auto on_grid = [&g](std::int64_t n) { return std::to_string(saturating_mul(n, g.n)) + "/" + std::to_string(g.d) + "s"; };
  const std::vector<Placement> placed = place_clips(req, r, true);
  for (std::size_t k = 0; k < placed.size(); ++k) {
    const Placement& p = placed[k];
    const std::string id = "r" + std::to_string(k + 2);
    assets += "    <asset id=\"" + id + "\" name=\"" + p.name + "\" start=\"0s\" hasVideo=\"1\" hasAudio=\"" +
              (p.sound ? "1" : "0") + "\" format=\"r1\" duration=\"" + on_grid(p.media) + "\">\n";
    assets += "      <media-rep kind=\"original-media\" src=\"" + xml_escape(file_url(req.clips[k].path)) + "\"/>\n";
    assets += "    </asset>\n";
    spine += "          <asset-clip ref=\"" + id + "\" name=\"" + p.name + "\" offset=\"" + on_grid(p.offset) +
             "\" start=\"" + on_grid(p.source_in) + "\" duration=\"" + on_grid(p.shown) + "\"/>\n";
    if (p.shown < p.frames) {
      spine += "          <gap name=\"Gap\" offset=\"" + on_grid(p.offset + p.shown) + "\" start=\"0s\" duration=\"" +
               on_grid(p.frames - p.shown) + "\"/>\n";
    }
  }
  std::string doc;
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<!DOCTYPE fcpxml>\n";
  doc += "<fcpxml version=\"1.10\">\n";
  doc += "<resources>\n";
  doc += "<format id=\"r1\" name=\"FFVideoFormat" + std::to_string(h) + "p\" frameDuration=\"" + std::to_string(g.n) +
         "/" + std::to_string(g.d) + "s\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\"/>\n";
  doc += assets;
  doc += "  </resources>\n";
  doc += "<library>\n";
  doc += "<event name=\"Tolvane\">\n";
  doc += "<project name=\"" + xml_escape(title) + "\">\n";
  doc += "<sequence format=\"r1\" tcStart=\"0s\" tcFormat=\"NDF\">\n";
  doc += "<spine>\n";
  doc += spine;
  doc += "          </spine>\n";
  doc += "</sequence>\n</project>\n</event>\n</library>\n</fcpxml>\n";
  return doc;
}

// The events hold the same frames as the FCPXML: the record is what the film holds, and the
// source as many frames from the clip's in-point on the grid (an event of a clip longer than its
// media records only the media; the next event starts where the film's next clip does).
std::string edl_document(const NleRequest& req, double r) {
  std::string doc = "TITLE: " + req.title.value_or("Tolvane Cut") + "\n";
  doc += "FCM: NON-DROP FRAME\n";
  const std::vector<Placement> placed = place_clips(req, r, false);
  for (std::size_t k = 0; k < placed.size(); ++k) {
    const Placement& p = placed[k];
    std::string n = std::to_string(k + 1);
    if (n.size() < 3) n.insert(0, 3 - n.size(), '0');
    doc += n + "  AX       V     C        " + edl_frame_timecode(p.source_in, r) + " " +
           edl_frame_timecode(p.source_in + p.shown, r) + " " + edl_frame_timecode(p.offset, r) + " " +
           edl_frame_timecode(p.offset + p.shown, r) + "\n";
    doc += "* FROM CLIP NAME: " + clip_name(req.clips[k].path).value_or("") + "\n";
    doc += "* SOURCE FILE: " + req.clips[k].path + "\n";
  }
  return doc;
}

bool is_edl(std::string_view format) {
  if (format.size() != 3) return false;
  const char want[] = "edl";
  for (std::size_t i = 0; i < 3; ++i) {
    char ch = format[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != want[i]) return false;
  }
  return true;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string file_url(std::string_view path) {
  std::string p(path);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  std::string out = (!p.empty() && p.front() == '/') ? "file://" : "file:///";
  for (char ch : p) {
    switch (ch) {
      case '%': out += "%25"; break;
      case '#': out += "%23"; break;
      case '?': out += "%3F"; break;
      case ' ': out += "%20"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string fcpxml_time(double seconds, double r) {
  const Grid g = grid_for(r);
  return std::to_string(saturating_mul(round_i64(seconds * r), g.n)) + "/" + std::to_string(g.d) + "s";
}

std::string edl_timecode(double seconds, double r) { return edl_frame_timecode(round_i64(seconds * r), r); }

std::string edl_frame_timecode(std::int64_t f, double r) {
  const std::int64_t b = std::max<std::int64_t>(round_i64(r), 1);
  const std::int64_t ff = f % b;
  const std::int64_t s = f / b;
  return two_digits(s / 3600) + ":" + two_digits((s % 3600) / 60) + ":" + two_digits(s % 60) + ":" + two_digits(ff);
}

Result<std::string> write_nle_project(const NleRequest& req) {
  if (req.clips.empty()) return fail(kEmptyTimeline);
  if (has_nul(req.out)) return fail("The output path contains a NUL byte.");
  const fs::path out = media::real_path(req.out);
  for (const auto& c : req.clips) {
    if (has_nul(c.path)) return fail("A clip path contains a NUL byte: " + c.path.substr(0, c.path.find('\0')));
    if (same_file(out, media::real_path(c.path))) return fail("The output file is one of the clips' sources: " + req.out);
  }
  const double r = req.fps ? *req.fps : timeline_fps(req.clips);
  if (!std::isfinite(r) || r < 0.5) {
    return fail("Frame rate " + shortest(r) + " is not usable: a project needs at least 0.5 frames per second.");
  }
  const auto [w, h] = frame_size_for_aspect(req.aspect, clamp_resolution(req.resolution));
  const std::string text = is_edl(req.format) ? edl_document(req, r) : fcpxml_document(req, r, w, h);
  TOLVANE_TRY(check_output_folder(out));
  TOLVANE_TRY(write_output_file(out, text));
  return req.out;
}

}  // namespace tolvane::exporter
