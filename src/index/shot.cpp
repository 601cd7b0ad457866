/*
 * Converts shots to JSON and holds helpers for clip ids, folder prefixes and ranking. The ordered
 * form, built by shot_to_json, feeds the serialised list; shots_to_json builds a plain JSON value
 * and replaces non-finite numbers itself.
 */
#include "index/shot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "index/text.hpp"

namespace tolvane::index {

util::ordered_json shot_to_json(const Shot& s) {
  util::ordered_json o;
  o["id"] = s.id;
  o["path"] = s.path;
  o["source"] = s.source;
  o["thumb"] = s.thumb;
  o["start"] = s.start;
  o["end"] = s.end;
  o["score"] = util::f32_shortest(s.score);
  o["kind"] = s.kind;
  // Optional texts are left out when unset, not written as null, so readers must test for the key.
  if (s.speech) o["speech"] = *s.speech;
  if (s.caption) o["caption"] = *s.caption;
  if (s.onscreen) o["onscreen"] = *s.onscreen;
  return o;
}

std::string serialize_shot_list(const std::vector<Shot>& shots) {
  util::ordered_json arr = util::ordered_json::array();
  for (const auto& s : shots) arr.push_back(shot_to_json(s));
  return util::dump_compact(arr);
}

util::json shots_to_json(const std::vector<Shot>& shots) {
  using util::json;
  // JSON has no NaN or infinity, so these become null.
  auto finite_or_null = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
  json out = json::array();
  for (const auto& s : shots) {
    json o = {{"id", s.id},     {"path", s.path},
              {"source", s.source}, {"thumb", s.thumb},
              {"kind", s.kind}, {"start", finite_or_null(s.start)},
              {"end", finite_or_null(s.end)}, {"score", std::isfinite(s.score) ? util::f32(s.score) : json(nullptr)}};
    if (s.speech) o["speech"] = *s.speech;
    if (s.caption) o["caption"] = *s.caption;
    if (s.onscreen) o["onscreen"] = *s.onscreen;
    out.push_back(std::move(o));
  }
  return out;
}

// Names a clip by its start in hundredths of a second: prefix "v" and 12.5 give "v_1250". Starts
// that fall in the same hundredth share an id.
std::string clip_id(const std::string& prefix, double start) {
  const double v = start * 100.0;
  std::int64_t n = 0;
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases are
  // settled before the cast.
  if (std::isnan(v)) n = 0;
  else if (v >= 9.2233720368547758e18) n = std::numeric_limits<std::int64_t>::max();
  else if (v <= -9.2233720368547758e18) n = std::numeric_limits<std::int64_t>::min();
  else n = static_cast<std::int64_t>(v);  // truncates toward zero
  return prefix + "_" + std::to_string(n);
}

std::optional<std::string> folder_prefix(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  // A folder of nothing but spaces counts as no folder.
  const std::string_view t = trim_unicode_space(*folder);
  if (t.empty()) return std::nullopt;
  const char sep = t.find('\\') != std::string_view::npos ? '\\' : '/';
  std::string out(t);
  if (out.back() != sep) out.push_back(sep);
  return out;
}

void sort_shots_by_score(std::vector<Shot>& shots) {
  // NaN after every number, so the order stays total.
  std::stable_sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) {
    // NaN is not before anything, itself included, which the sort needs: scores NaN, 0.2, 0.9 come
    // out as 0.9, 0.2, NaN.
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
}

}  // namespace tolvane::index
