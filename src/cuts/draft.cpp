/*
 * Reads drafts from JSON and turns them into JSON, a timeline or an editor project. Reading goes
 * from read_draft through the scenes down to read_shot, each level handing on the path of the
 * value it reads, and the first error ends the read. A `chosen` past the end of the picks is
 * accepted on reading and settled by clamped_chosen where a shot is looked up.
 */
#include "cuts/draft.hpp"

#include <cmath>
#include <unordered_set>


namespace tolvane::cuts {
using util::json;

const api::BodyShape kShotShape{
    {"id", "path", "source", "thumb", "start", "end", "score", "kind", "speech", "caption", "onscreen"}, {}};
namespace {
const api::BodyShape kSceneShape{{"line", "picks", "chosen"}, {{"picks", &kShotShape, true}}};
}  // namespace
const api::BodyShape kDraftShape{{"scenes", "aspect"}, {{"scenes", &kSceneShape, true}}};

namespace {

// JSON has no NaN or infinity, so such a time becomes null; project_timeline_clip later drops a
// clip item whose time is not a number.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Stores a value that was read, or passes the error on and leaves `out` as it was, so that a
// field's callback fits on one line.
template <class T>
Status assign(T& out, Result<T> r) {
  TOLVANE_TRY_ASSIGN(out, std::move(r));
  return {};
}

// With 3 picks, 2 stays 2 and 5 becomes 0. An empty list gives 0 as well, which is no valid index,
// so callers test for empty picks before they look one up.
std::size_t clamped_chosen(const DraftScene& s) { return s.chosen < s.picks.size() ? s.chosen : 0; }

}  // namespace

Result<index::Shot> read_shot(const json& v, const std::string& path) {
  index::Shot s;
  auto str = [](std::string& out) {
    return [&out](const json& x, const std::string& p) { return assign(out, api::rd::text(x, p)); };
  };
  auto opt = [](std::optional<std::string>& out) {
    return [&out](const json& x, const std::string& p) { return assign(out, api::rd::opt_text(x, p)); };
  };
  // The order here is also the order of the values when a shot comes as a plain array, so moving
  // an entry changes which value lands in which field. The callbacks write straight into `s`,
  // which must outlive the table.
  const std::vector<api::rd::Field> fields{
      {"id", true, str(s.id)},
      {"path", true, str(s.path)},
      {"source", false, str(s.source)},
      {"thumb", false, str(s.thumb)},
      {"start", true, [&](const json& x, const std::string& p) { return assign(s.start, api::rd::f64(x, p)); }},
      {"end", true, [&](const json& x, const std::string& p) { return assign(s.end, api::rd::f64(x, p)); }},
      {"score", false, [&](const json& x, const std::string& p) { return assign(s.score, api::rd::f32(x, p)); }},
      {"kind", false, str(s.kind)},
      {"speech", false, opt(s.speech)},
      {"caption", false, opt(s.caption)},
      {"onscreen", false, opt(s.onscreen)},
  };
  TOLVANE_TRY(api::rd::record(v, path, "Shot", fields));
  return s;
}

Result<std::vector<index::Shot>> read_shot_list(const json& v, const std::string& path) {
  if (!v.is_array()) return api::rd::invalid_type(path, v, "a sequence");
  std::vector<index::Shot> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    TOLVANE_TRY_ASSIGN(auto s, read_shot(v[i], api::rd::index_path(path, i)));
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

Result<DraftScene> read_scene(const json& v, const std::string& path) {
  DraftScene s;
  const std::vector<api::rd::Field> fields{
      {"line", true, [&](const json& x, const std::string& p) { return assign(s.line, api::rd::text(x, p)); }},
      {"picks", true, [&](const json& x, const std::string& p) { return assign(s.picks, read_shot_list(x, p)); }},
      {"chosen", false, [&](const json& x, const std::string& p) { return assign(s.chosen, api::rd::usize(x, p)); }},
  };
  TOLVANE_TRY(api::rd::record(v, path, "DraftScene", fields));
  return s;
}

}  // namespace

// The aspect may be any text at this stage; resolve_export_timeline runs check_aspect on it unless
// the request names its own.
Result<Draft> read_draft(const json& v, const std::string& path) {
  Draft d;
  const std::vector<api::rd::Field> fields{
      {"scenes", true,
       [&](const json& x, const std::string& p) -> Status {
         if (!x.is_array()) return api::rd::invalid_type(p, x, "a sequence");
         for (std::size_t i = 0; i < x.size(); ++i) {
           TOLVANE_TRY_ASSIGN(auto s, read_scene(x[i], api::rd::index_path(p, i)));
           d.scenes.push_back(std::move(s));
         }
         return {};
       }},
      {"aspect", false, [&](const json& x, const std::string& p) { return assign(d.aspect, api::rd::text(x, p)); }},
  };
  TOLVANE_TRY(api::rd::record(v, path, "Draft", fields));
  return d;
}

json draft_to_json(const Draft& d) {
  json scenes = json::array();
  for (const auto& s : d.scenes) scenes.push_back(json{{"chosen", s.chosen}, {"line", s.line}, {"picks", index::shots_to_json(s.picks)}});
  return json{{"aspect", d.aspect}, {"scenes", std::move(scenes)}};
}

std::variant<std::string, api::ApiError> check_aspect(std::optional<std::string> aspect) {
  if (!aspect) return std::string("16:9");
  // The match is exact, so " 16:9" and an empty string are refused; only an absent value gets the
  // default.
  if (*aspect == "16:9" || *aspect == "9:16" || *aspect == "1:1") return std::move(*aspect);
  return api::api_bad_request("aspect must be 16:9, 9:16 or 1:1");
}

std::vector<TimelineClip> draft_chosen_clips(const std::vector<DraftScene>& scenes) {
  std::vector<TimelineClip> out;
  for (const auto& s : scenes) {
    if (s.picks.empty()) continue;
    const index::Shot& p = s.picks[clamped_chosen(s)];
    out.push_back(TimelineClip{p.path, p.start, p.end});
  }
  return out;
}

json draft_to_project(const Draft& d, std::string_view voice_id) {
  json scenes = json::array();
  // Points into `d.scenes`, which is not changed here, so the pointers hold until the clips are
  // written.
  std::vector<const index::Shot*> chosen;
  std::unordered_set<std::string> kept;
  for (std::size_t i = 0; i < d.scenes.size(); ++i) {
    const DraftScene& s = d.scenes[i];
    const std::size_t c = clamped_chosen(s);
    // The clamped index is written, so the scene points at the same pick that its clip is made
    // from; without picks it is 0.
    scenes.push_back(json{{"chosen", static_cast<std::uint64_t>(c)},
                          {"id", "scapi" + std::to_string(i)},
                          {"line", s.line},
                          {"narrationText", s.line},
                          {"picks", index::shots_to_json(s.picks)}});
    if (s.picks.empty()) continue;
    const index::Shot& pick = s.picks[c];
    // Scenes choosing A, B, A give two clips, api1 for A and api2 for B, while draft_chosen_clips
    // would give three. The first scene's start and end are the ones kept for A.
    if (kept.insert(pick.id).second) chosen.push_back(&pick);
  }
  json clips = json::array();
  std::vector<index::Shot> bin_shots;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const index::Shot& s = *chosen[k];
    clips.push_back(json{{"binId", s.id},
                         {"id", "api" + std::to_string(k + 1)},
                         {"kind", s.kind},
                         {"label", s.source},
                         {"path", s.path},
                         {"srcEnd", finite_or_null(s.end)},
                         {"srcStart", finite_or_null(s.start)},
                         {"thumb", s.thumb}});
    bin_shots.push_back(s);
  }
  return json{{"aspect", d.aspect},
              {"audio", json::array()},
              {"bin", index::shots_to_json(bin_shots)},
              {"clips", std::move(clips)},
              {"keepSourceAudio", true},
              {"resolution", 1080},
              {"scenes", std::move(scenes)},
              {"subStyle", json{{"color", "#FFFFFF"}, {"position", "bottom"}, {"size", 64}}},
              {"subtitles", json::array()},
              {"voiceId", std::string(voice_id)}};
}

}  // namespace tolvane::cuts
