#include "tts/engine.hpp"

#include "platform/tokenizer/unicode.hpp"
#include "util/json.hpp"

namespace tolvane::tts {

namespace uni = platform::tokenizer::unicode;

Result<CangjieTable> parse_cangjie_table(std::string_view json_text) {
  util::json doc;
  try {
    doc = util::json::parse(json_text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_array()) return fail("invalid type: " + util::describe_json_value(doc) + ", expected a sequence");
  CangjieTable t;
  for (const auto& v : doc) {
    if (!v.is_string()) return fail("invalid type: " + util::describe_json_value(v) + ", expected a string");
    const std::string entry = uni::repair_utf8(v.get_ref<const std::string&>());
    const auto tab = entry.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    std::size_t i = 0;
    const char32_t c = uni::next(entry, i);
    std::string code = entry.substr(tab + 1);
    t.code_to_chars[code].push_back(c);
    t.char_to_code[c] = std::move(code);
  }
  return t;
}

}  // namespace tolvane::tts
