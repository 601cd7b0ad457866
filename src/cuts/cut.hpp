// The rough cut: a script cut into lines, each one scene searched by its meaning, up to three
// candidate shots per line and one chosen per line, avoiding a clip chosen before while a line
// still has a fresh candidate.
#pragma once

#include <optional>
#include <string>

#include "cuts/body_records.hpp"
#include "cuts/draft.hpp"
#include "api/error.hpp"
#include "api/library.hpp"
#include "api/records.hpp"

namespace tolvane::cuts {

inline constexpr std::uint64_t kCutSearchHits = 6;
inline constexpr std::size_t kCutPicks = 3;
inline constexpr double kCutDefaultMaxSeconds = 6.0;

// {"draft": {"aspect", "scenes"}, "empty_scenes": [lines without picks], "total_seconds"}, or
// 400 for an empty script or a refused aspect, 409 "not_indexed" when the first line's search
// finds nothing indexed.
api::Task<api::HandlerResult> cut_from_script(api::ApiApp app, CutBody body);

}  // namespace tolvane::cuts
