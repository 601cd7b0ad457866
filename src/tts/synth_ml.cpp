/*
 * Turns input text into the string a speech model set takes. prepare_tts_text checks the language,
 * repairs the UTF-8, writes the tag and then walks the text one code point at a time. Each code
 * point is folded first, so the language steps see ASCII punctuation, and then goes to the Cangjie
 * speller, the Hangul splitter or straight to the output. The helpers only append to the caller's
 * string and keep no state between calls.
 */
#include "tts/synth_ml.hpp"

#include <algorithm>
#include <array>

#include "tokenizer/unicode.hpp"

namespace tolvane::tts {
namespace {

namespace uni = platform::tokenizer::unicode;

constexpr std::array<std::string_view, 23> kLanguages = {"ar", "da", "de", "el", "en", "es", "fi", "fr",
                                                         "he", "hi", "it", "ja", "ko", "ms", "nl", "no",
                                                         "pl", "pt", "ru", "sv", "sw", "tr", "zh"};

char32_t fold(char32_t c) {
  switch (c) {
    case 0x3000: return U' ';
    case 0x3001: return U',';
    case 0x3002: return U'.';
    case 0x300A: case 0x300B: case 0x300C: case 0x300E: return U'"';
    case 0xFF01: return U'!';
    case 0xFF08: return U'(';
    case 0xFF09: return U')';
    case 0xFF0C: return U',';
    case 0xFF0D: return U'-';
    case 0xFF1A: return U':';
    case 0xFF1B: return U';';
    case 0xFF1F: return U'?';
    case 0x2018: case 0x2019: return U'\'';
    case 0x201C: case 0x201D: return U'"';
    case 0x2014: return U'-';
    default: return c;
  }
}

void append_cangjie_token(std::string& out, char32_t c) {
  out += "[cj_";
  uni::append(out, c);
  out += ']';
}

// A character the table lacks is copied as it is, without the closing `[cj_.]`.
void append_cangjie(std::string& out, const CangjieTable& t, char32_t c) {
  auto it = t.char_to_code.find(c);
  if (it == t.char_to_code.end()) {
    uni::append(out, c);
    return;
  }
  const std::string& code = it->second;
  std::string key = code;
  if (auto list = t.code_to_chars.find(code); list != t.code_to_chars.end()) {
    auto pos = std::find(list->second.begin(), list->second.end(), c);
    // Characters sharing a code are told apart by their place in its list. The first adds nothing;
    // the third turns code `ab` into `ab2`, written as [cj_a][cj_b][cj_2][cj_.].
    if (pos != list->second.end() && pos != list->second.begin())
      key += std::to_string(pos - list->second.begin());
  }
  for (std::size_t i = 0; i < key.size();) append_cangjie_token(out, uni::next(key, i));
  out += "[cj_.]";
}

void append_hangul(std::string& out, char32_t c) {
  if (c < 0xAC00 || c > 0xD7A3) {
    uni::append(out, c);
    return;
  }
  // Each lead consonant spans 588 syllables (21 vowels × 28 tails). U+D55C gives s = 10588, so
  // lead 18, vowel 0, tail 4: U+1112, U+1161, U+11AB.
  const char32_t s = c - 0xAC00;
  uni::append(out, 0x1100 + s / 588);
  uni::append(out, 0x1161 + (s % 588) / 28);
  // Tail 0 means no final consonant, hence the base one below U+11A8.
  if (s % 28 != 0) uni::append(out, 0x11A7 + s % 28);
}

}  // namespace

std::span<const std::string_view> multilingual_languages() { return kLanguages; }

Result<std::string> prepare_tts_text(bool multilingual, const CangjieTable* cangjie, std::string_view text,
                                     std::string_view language) {
  if (!multilingual) return std::string(text);
  if (std::find(kLanguages.begin(), kLanguages.end(), language) == kLanguages.end())
    return fail("Unsupported language '" + std::string(language) + "' for the multilingual voice model.");
  // Without a table, Chinese text is still accepted and its characters stay unspelled.
  const bool zh = language == "zh" && cangjie != nullptr;
  const bool ko = language == "ko";
  const std::string valid = uni::repair_utf8(text);
  std::string out;
  out.reserve(valid.size() + language.size() + 2);
  out += '[';
  out += language;
  out += ']';
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t c = fold(uni::next(valid, i));
    if (zh) append_cangjie(out, *cangjie, c);
    else if (ko) append_hangul(out, c);
    else uni::append(out, c);
  }
  return out;
}

}  // namespace tolvane::tts
