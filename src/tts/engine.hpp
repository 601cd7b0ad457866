// The speech engine's parts that do not need ONNX Runtime yet: the Cangjie table of the
// multilingual model set, read from its "Cangjie5_TC.json".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace tolvane::tts {

// Character → Cangjie code, and code → its characters in file order (repeats kept).
struct CangjieTable {
  std::unordered_map<char32_t, std::string> char_to_code;
  std::unordered_map<std::string, std::vector<char32_t>> code_to_chars;
};

// A JSON array of "<character>\t<code>" texts; values without a TAB or with an empty head are
// skipped, the last code of a character wins. Anything but an array of texts is refused with
// the JSON reader's text.
Result<CangjieTable> parse_cangjie_table(std::string_view json_text);

}  // namespace tolvane::tts
