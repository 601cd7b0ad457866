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

// `prefix` + "_" + start × 100 truncated toward zero (NaN → 0, saturating).
std::string clip_id(const std::string& prefix, double start);

}  // namespace tolvane::index
