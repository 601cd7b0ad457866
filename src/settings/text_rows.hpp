// Rows of the text tables as text search reads them: each keeps its stored text and the
// normalised form beside it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::settings {

// A transcript segment of the `speech` table.
struct SpeechRow {
  std::string path, name, text, text_norm;
  double start = 0, end = 0;
};

// A caption (`captions`) or on-screen text (`ocr`) of one frame.
struct TextRow {
  std::string path, name, text, text_norm;
  double t = 0;
};

// Text key (path_id of the text) → its 384-float vector.
using TextVecMap = std::unordered_map<std::string, std::vector<float>>;

}  // namespace tolvane::settings
