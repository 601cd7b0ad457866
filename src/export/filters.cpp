/*
 * Turns clip geometry and encoder choices into ffmpeg argument text, and condenses error output
 * into one line. For a reframed clip, the crop size is settled first because the limits on the
 * window's position depend on it; the positions then become time expressions inside the crop
 * filter. Numbers pass through one formatter, so no exponent reaches a filter string. The
 * functions share no state.
 */
#include "export/filters.hpp"

#include <charconv>
#include <cmath>

#include "export/subtitles.hpp"
#include "media/media.hpp"

namespace tolvane::exporter {

namespace {

std::string fixed(double v, std::optional<int> precision) {
  // Fixed notation spells out each digit: the largest double has 309 before the point and tiny
  // ones need over 300 after it, which 512 bytes hold at the precisions used here.
  char buf[512];
  const auto r = precision ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, *precision)
                           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

}  // namespace

std::string rate_text(double v) { return fixed(v, std::nullopt); }
std::string one_decimal(double v) { return fixed(v, 1); }
std::string three_decimals(double v) { return fixed(v, 3); }

Result<std::uint32_t> even_crop_size(double length, std::uint32_t limit) {
  if (limit < 2) {
    return fail("The source is " + std::to_string(limit) + " pixel" + (limit == 1 ? "" : "s") +
                " across: too small for a crop window.");
  }
  std::int64_t n = std::clamp<std::int64_t>(round_i64(length), 2, limit);
  // An odd n is at least 3 here, so stepping down stays within 2..limit: 405.2 rounds to 405 and
  // gives 404.
  if (n % 2 == 1) --n;
  return static_cast<std::uint32_t>(n);
}

std::string keyframe_expression(const std::vector<std::pair<double, double>>& keys) {
  std::vector<std::pair<double, double>> kept;
  for (const auto& k : keys) {
    if (!kept.empty() && std::fabs(k.first - kept.back().first) < 0.000001) continue;
    kept.push_back(k);
  }
  if (kept.empty()) return "0";
  bool still = true;
  // Each value is compared with the first, not its neighbour, so a slow drift that adds up to half
  // a pixel still counts as movement.
  for (const auto& k : kept) still = still && std::fabs(k.second - kept.front().second) < 0.5;
  if (still) return one_decimal(kept.front().second);
  std::string rest = one_decimal(kept.back().second);
  // Built from the last key backwards, so the earliest test ends up outermost. Keys (0,100) and
  // (2,200) give if(lt(t,0.000),100.0,if(lt(t,2.000),100.0+(100.0)*(t-0.000)/2.000,200.0)).
  for (std::size_t i = kept.size() - 1; i > 0; --i) {
    const auto& [ta, va] = kept[i - 1];
    const auto& [tb, vb] = kept[i];
    // A smaller gap could print as "0.000" and make the expression divide by zero.
    const double d = std::max(tb - ta, 0.001);
    const std::string segment =
        one_decimal(va) + "+(" + one_decimal(vb - va) + ")*(t-" + three_decimals(ta) + ")/" + three_decimals(d);
    rest = "if(lt(t," + three_decimals(tb) + ")," + segment + "," + rest + ")";
  }
  return "if(lt(t," + three_decimals(kept.front().first) + ")," + one_decimal(kept.front().second) + "," + rest + ")";
}

Result<std::string> clip_video_filter(std::uint32_t w, std::uint32_t h, double fps,
                                      std::optional<std::pair<std::uint32_t, std::uint32_t>> source,
                                      const std::optional<ClipReframe>& reframe) {
  const std::string W = std::to_string(w), H = std::to_string(h);
  const std::string tail = ",setsar=1,fps=" + rate_text(fps) + ",format=yuv420p";
  const bool crop = reframe && !reframe->keyframes.empty() && (reframe->crop_w < 0.999 || reframe->crop_h < 0.999) &&
                    source && source->first > 0 && source->second > 0;
  if (!crop) {
    return "scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H + ":(ow-iw)/2:(oh-ih)/2" +
           tail;
  }
  const auto [sw, sh] = *source;
  TOLVANE_TRY_ASSIGN(auto cw, even_crop_size(reframe->crop_w * sw, sw));
  TOLVANE_TRY_ASSIGN(auto ch, even_crop_size(reframe->crop_h * sh, sh));
  std::vector<std::pair<double, double>> xs, ys;
  for (const auto& k : reframe->keyframes) {
    auto edge = [](double centre, std::uint32_t size, std::uint32_t win) {
      const double v = static_cast<double>(round_i64(centre * size - win * 0.5));
      // Keeps the window inside the picture: centre 0.9 of 1920 with a 608 window gives 1424, held
      // to 1312. The unsigned subtraction cannot wrap, since even_crop_size never exceeds the
      // side.
      return std::min(std::max(v, 0.0), static_cast<double>(size - win));
    };
    xs.emplace_back(k.t, edge(k.cx, sw, cw));
    ys.emplace_back(k.t, edge(k.cy, sh, ch));
  }
  // The quotes keep the commas of the expressions from being read as filter separators. This scale
  // does not preserve aspect, so a window shaped unlike the frame is stretched.
  return "crop=" + std::to_string(cw) + ":" + std::to_string(ch) + ":x='" + keyframe_expression(xs) + "':y='" +
         keyframe_expression(ys) + "',scale=" + W + ":" + H + tail;
}

std::vector<std::string> encode_video_args(bool export_quality) {
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", export_quality ? "20" : "23", "-pix_fmt", "yuv420p"};
}

std::string stderr_tail(std::string_view err) {
  // The views in `kept` point into this string, so it must outlive them.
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
  // The size test comes first because the unsigned subtraction would wrap for fewer than four
  // lines; six lines start at index 2.
  for (std::size_t i = kept.size() > 4 ? kept.size() - 4 : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += kept[i];
  }
  return out;
}

}  // namespace tolvane::exporter
