// Shot: one search hit, a time range of a video or a photo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tolvane::index {

struct Shot {
  std::string id;
  std::string path;
  std::string source;  // the file's name without its extension
  std::string thumb;
  double start = 0;
  double end = 0;
  float score = 0;
  std::string kind;  // "clip" or "image"
  std::optional<std::string> speech, caption, onscreen;
};

// The record in its key order; the three texts only when present; a non-finite score as null.
util::ordered_json shot_to_json(const Shot& s);
std::string serialize_shot_list(const std::vector<Shot>& shots);
// Hits as generic JSON objects (keys in byte order); start, end and score null when not
// finite; speech, caption and onscreen only when present.
util::json shots_to_json(const std::vector<Shot>& shots);

// `prefix` + "_" + start × 100 truncated toward zero (NaN → 0, saturating).
std::string clip_id(const std::string& prefix, double start);

// The path prefix of a folder restriction: trimmed, with its separator ("\" when the text
// holds one, else "/") appended when missing. Nothing for an absent or blank folder.
std::optional<std::string> folder_prefix(const std::optional<std::string>& folder);

// Stable descending sort by score in which NaN scores go last, so the order stays total.
void sort_shots_by_score(std::vector<Shot>& shots);

}  // namespace tolvane::index
