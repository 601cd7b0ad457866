/*
 * Turns a JSON reframe request into typed values and holds the arithmetic of the crop path. Two
 * aspect ratios give the window size, the subject centres are smoothed one axis at a time, a
 * centre is clamped to the window, and keys are thinned on both axes together. Each function works
 * only on its arguments, so no state is shared between calls.
 */
#include "clip_tools/reframe_geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

namespace tolvane::clip_tools::reframe {
namespace {

using util::json;

std::string invalid_type(const json& v, const char* expected) { return util::invalid_type_text(v, expected); }
Status read_text(const json& v, std::string& dst) { return util::read_json_text(v, dst); }
Status read_number(const json& v, double& dst) { return util::read_json_number(v, dst); }

// A number in plain decimal or exponent form; the whole text must be read.
std::optional<double> read_double(const std::string& text) {
  double v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;  // as the usual float reading allows
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Both "16x" and "16 " fail here because reading stops before the end. "inf" and "nan" do pass,
  // so parse_aspect tests for finite values itself.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

// A path holding a NUL byte would make the system act on the text before it.
Result<ReframeRequest> checked(ReframeRequest r) {
  if (r.path.find('\0') != std::string::npos) return fail("invalid value: a path holding a NUL byte");
  return r;
}

}  // namespace

Result<ReframeRequest> read_request(const json& v) {
  ReframeRequest r;
  using Reader = std::function<Status(const json&)>;
  // The order matters: the array form fills fields by position, and the first kRequired entries
  // are the mandatory ones in both forms.
  const std::vector<std::pair<const char*, Reader>> fields = {
      {"path", [&](const json& x) { return read_text(x, r.path); }},
      {"start", [&](const json& x) { return read_number(x, r.start); }},
      {"end", [&](const json& x) { return read_number(x, r.end); }},
      {"aspect", [&](const json& x) { return read_text(x, r.aspect); }},
      {"mode", [&](const json& x) { return read_text(x, r.mode); }},
      {"offset", [&](const json& x) { return read_number(x, r.offset); }},
      {"offsetY", [&](const json& x) { return read_number(x, r.offset_y); }},
  };
  constexpr std::size_t kRequired = 4;
  if (v.is_array()) {
    if (v.size() < kRequired)
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct ReframeRequest with 7 elements");
    if (v.size() > fields.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < v.size(); ++i) TOLVANE_TRY(fields[i].second(v[i]));
    return checked(std::move(r));
  }
  if (!v.is_object()) return fail(invalid_type(v, "struct ReframeRequest"));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto it = v.find(fields[i].first);
    if (it == v.end()) {
      if (i < kRequired) return fail(std::string("missing field `") + fields[i].first + "`");
      // An absent optional key leaves the default in r, such as "auto" for the mode.
      continue;
    }
    TOLVANE_TRY(fields[i].second(*it));
  }
  return checked(std::move(r));
}

std::optional<double> parse_aspect(const std::string& text) {
  // The split is at the first colon, so "16:9:1" leaves "9:1" as the height, which read_double
  // refuses.
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto w = read_double(text.substr(0, colon));
  const auto h = read_double(text.substr(colon + 1));
  if (!w || !h || !std::isfinite(*w) || !std::isfinite(*h) || !(*w > 0) || !(*h > 0)) return std::nullopt;
  const double ratio = *w / *h;
  // Two finite parts can still overflow or underflow when divided, as in "1e300:1e-300".
  if (!std::isfinite(ratio) || !(ratio > 0)) return std::nullopt;
  return ratio;
}

std::pair<double, double> reframe_crop_fractions(double s, double t) {
  if (std::abs(t - s) < 0.001) return {1.0, 1.0};
  // A 16:9 source with a 9:16 target gives 0.5625 / 1.778, about 0.316 of the width at full
  // height.
  if (s > t) return {std::clamp(t / s, 0.05, 1.0), 1.0};
  return {1.0, std::clamp(s / t, 0.05, 1.0)};
}

std::vector<double> smooth_track(const std::vector<double>& v) {
  std::vector<double> out;
  if (v.empty()) return out;
  out.reserve(v.size());
  double p = v[0];
  out.push_back(p);
  for (std::size_t i = 1; i < v.size(); ++i) {
    const double a = p + (v[i] - p) * 0.35;
    // From 0.5, a sample of 0.58 has a share of 0.028 and the centre holds; 0.7 moves it to 0.57;
    // 1.0 would move it 0.175 but is limited to 0.63.
    double step = std::abs(a - p) < 0.035 ? 0.0 : a - p;
    step = std::clamp(step, -0.13, 0.13);
    p += step;
    out.push_back(p);
  }
  return out;
}

double clamp_crop_center(double c, double f) {
  if (f >= 1) return 0.5;
  const double h = f * 0.5;
  // NaN would pass through the max and min below, so it is caught first. With f = 0.4 the centre
  // stays within 0.2 and 0.8.
  if (std::isnan(c)) return 0.5;
  return std::min(std::max(c, h), 1.0 - h);
}

std::vector<Key> thin_keyframes(const std::vector<Key>& k) {
  if (k.size() < 3) return k;
  std::vector<Key> out{k.front()};
  for (std::size_t i = 1; i + 1 < k.size(); ++i) {
    // Comparing with the last kept key, not the previous one, lets a slow drift add up until it
    // counts.
    const Key& last = out.back();
    if (std::abs(k[i].cx - last.cx) >= 0.004 || std::abs(k[i].cy - last.cy) >= 0.004) out.push_back(k[i]);
  }
  out.push_back(k.back());
  const std::size_t m = out.size();
  if (m <= 120) return out;
  std::vector<Key> picked;
  picked.reserve(120);
  // Multiplying before dividing spreads the picks evenly: 239 keys give indexes 0, 2, 4 up to 236,
  // and the last key is added after the loop.
  for (std::size_t j = 0; j < 119; ++j) picked.push_back(out[j * (m - 1) / 119]);
  picked.push_back(out[m - 1]);
  std::vector<Key> kept{picked.front()};
  for (std::size_t i = 1; i < picked.size(); ++i) {
    // Of keys less than a microsecond apart the earlier one stays, so the list may end up shorter
    // than 120.
    if (std::abs(picked[i].t - kept.back().t) >= 0.000001) kept.push_back(picked[i]);
  }
  return kept;
}

}  // namespace tolvane::clip_tools::reframe
