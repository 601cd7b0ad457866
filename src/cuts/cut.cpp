/*
 * Turns a script into a draft: each line is searched for matching shots, the best few stay as
 * candidates, and a second pass chooses one per scene. The choice needs its own pass because it
 * depends on the scenes before it. The total length is added up only after that, from the chosen
 * shots, and the scenes move into the reply last.
 */
#include "cuts/cut.hpp"

#include <unordered_set>

#include "api/routes_library.hpp"
#include "cuts/script.hpp"
#include "index/text.hpp"

namespace tolvane::cuts {
using util::json;


api::Task<api::HandlerResult> cut_from_script(api::ApiApp app, CutBody body) {
  const std::string script(index::trim_unicode_space(body.script));
  if (script.empty()) co_return api::api_bad_request("Script is empty.");
  auto aspect = check_aspect(std::move(body.aspect));
  if (auto* err = std::get_if<api::ApiError>(&aspect)) co_return std::move(*err);
  const double max = body.max_clip_seconds.value_or(kCutDefaultMaxSeconds);

  // Every line of the script is one scene, kept as written; the expansion's phrases of the
  // whole script are only what the lines are searched with.
  const api::SearchBackend& sb = app.backend->search;
  std::vector<std::string> phrases;
  if (sb.shot_phrases) phrases = co_await sb.shot_phrases(script);
  std::vector<std::string> local = script_lines(script);
  if (local.empty()) local.push_back(script);
  std::vector<SceneLine> lines = scene_lines(local, phrases);

  std::vector<DraftScene> scenes;
  scenes.reserve(lines.size());
  for (auto& [line, query] : lines) {
    Result<api::Shots> hits = fail("not available yet: semantic_search");
    if (sb.semantic_search) hits = co_await sb.semantic_search(query, kCutSearchHits, std::nullopt);
    DraftScene scene;
    if (hits) {
      const std::size_t n = std::min(hits->size(), kCutPicks);
      for (std::size_t i = 0; i < n; ++i) {
        index::Shot s = std::move((*hits)[i]);
        // A shot from 10 to 20 with a limit of 6 becomes 10 to 16; a limit of zero or less leaves
        // shots whole.
        if (0 < max && max < s.end - s.start) s.end = s.start + max;
        scene.picks.push_back(std::move(s));
      }
    } else if (scenes.empty() && hits.error_code() == ErrorCode::not_indexed) {
      // Only the first line can stop the request, since each pass adds a scene; a later or
      // different failure just leaves its scene without picks.
      co_return api::api_error_from(std::move(hits).take_error());
    }
    scene.line = std::move(line);
    scenes.push_back(std::move(scene));
  }

  // One pick per scene: the first not chosen by an earlier scene, else the first.
  std::unordered_set<std::string> chosen_ids;
  for (auto& s : scenes) {
    if (s.picks.empty()) continue;
    s.chosen = 0;
    // Three scenes that each find A and B choose A, then B, then A again, because index 0 stands
    // when no pick is fresh.
    for (std::size_t i = 0; i < s.picks.size(); ++i) {
      if (!chosen_ids.count(s.picks[i].id)) {
        s.chosen = i;
        break;
      }
    }
    chosen_ids.insert(s.picks[s.chosen].id);
  }

  double total = -0.0;
  for (const auto& c : draft_chosen_clips(scenes)) total += c.end - c.start;
  json empty = json::array();
  for (const auto& s : scenes)
    if (s.picks.empty()) empty.push_back(s.line);
  Draft draft{std::move(scenes), std::get<std::string>(std::move(aspect))};
  co_return json{{"draft", draft_to_json(draft)}, {"empty_scenes", std::move(empty)}, {"total_seconds", total}};
}

}  // namespace tolvane::cuts
