// Drafts: a rough cut as scenes (a script line, its candidate shots, the chosen one) with a
// frame aspect; their body reader and value form, the aspect check, the timeline of the chosen
// shots and the cut editor's project data made from a draft.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "api/records.hpp"
#include "index/shot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::cuts {

struct DraftScene {
  std::string line;
  std::vector<index::Shot> picks;
  std::uint64_t chosen = 0;  // past the end of `picks`: the first pick
};

struct Draft {
  std::vector<DraftScene> scenes;
  std::string aspect = "16:9";
};

// One clip of a timeline.
struct TimelineClip {
  std::string path;
  double start = 0;
  double end = 0;
};

// The shapes of the duplicate-key check of bodies that carry shots and drafts.
extern const api::BodyShape kShotShape;
extern const api::BodyShape kDraftShape;

// One Shot read from a body value (object by field name, or its eleven values in order).
Result<index::Shot> read_shot(const util::json& v, const std::string& path);
Result<std::vector<index::Shot>> read_shot_list(const util::json& v, const std::string& path);
Result<Draft> read_draft(const util::json& v, const std::string& path);

// {"aspect", "scenes": [{"chosen", "line", "picks"}]}; `chosen` as stored.
util::json draft_to_json(const Draft& d);

// None gives "16:9"; otherwise exactly "16:9", "9:16" or "1:1", else 400
// "aspect must be 16:9, 9:16 or 1:1".
std::variant<std::string, api::ApiError> check_aspect(std::optional<std::string> aspect);

// The chosen pick of every scene that has picks (the first pick when `chosen` is past the
// end), in scene order; repeats stay.
std::vector<TimelineClip> draft_chosen_clips(const std::vector<DraftScene>& scenes);

// The cut editor's project data: bin and clips of the distinct chosen shots, the scenes with
// their narration text, output settings and subtitle style.
util::json draft_to_project(const Draft& d, std::string_view voice_id);

}  // namespace tolvane::cuts
