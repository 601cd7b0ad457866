// Input text of the multilingual model set: the language tag in front, typographic punctuation
// folded to ASCII, Chinese spelled as Cangjie tokens and Korean syllables split into letters.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tts/engine.hpp"
#include "util/result.hpp"

namespace tolvane::tts {

// The 23 language codes the multilingual set knows, in order.
std::span<const std::string_view> multilingual_languages();

// The text the model set synthesises. The turbo set (`multilingual` false) takes `text`
// unchanged; the multilingual set refuses a language it does not know. `language` is already
// lower-cased; `cangjie` may be null.
Result<std::string> prepare_tts_text(bool multilingual, const CangjieTable* cangjie, std::string_view text,
                                     std::string_view language);

}  // namespace tolvane::tts
