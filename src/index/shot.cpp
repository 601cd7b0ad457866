#include "index/shot.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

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

std::string clip_id(const std::string& prefix, double start) {
  const double v = start * 100.0;
  std::int64_t n = 0;
  if (std::isnan(v)) n = 0;
  else if (v >= 9.2233720368547758e18) n = std::numeric_limits<std::int64_t>::max();
  else if (v <= -9.2233720368547758e18) n = std::numeric_limits<std::int64_t>::min();
  else n = static_cast<std::int64_t>(v);  // truncates toward zero
  return prefix + "_" + std::to_string(n);
}

}  // namespace tolvane::index
