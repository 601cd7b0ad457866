// Unicode helpers of the tokenizer: UTF-8 coding, character classes, case mapping,
// normalisation forms and grapheme clusters (ICU underneath). All text is UTF-8; functions
// that take text expect it valid (the tokenizer repairs its input once, at the entry).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform::tokenizer::unicode {

// Decodes the code point at byte `i` of valid UTF-8 and moves `i` past it.
inline char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { ++i; return b0; }
  if (b0 < 0xE0) {
    char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    i += 2;
    return c;
  }
  if (b0 < 0xF0) {
    char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    i += 3;
    return c;
  }
  char32_t c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
               ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
               (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
  i += 4;
  return c;
}

// Byte length of the UTF-8 sequence that starts with `lead`.
inline std::size_t seq_len(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

void append(std::string& out, char32_t c);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);
bool is_ascii(std::string_view s);

// Character classes, with the meanings the reference tokenizers give them. Those marked (8)
// or (9) follow the Unicode version the reference's tables have: characters assigned later
// are not in the class.
bool is_whitespace(char32_t c);        // White_Space property
bool is_word(char32_t c);              // regex \w: Alphabetic, marks, Nd, Pc, Join_Control
bool is_punctuation(char32_t c);       // general category P* (8)
bool is_bert_punctuation(char32_t c);  // ASCII punctuation or P* (8)
bool is_numeric(char32_t c);           // Nd, Nl, No
bool is_control(char32_t c);           // Cc, Co, Cs, Cf (8): what BERT's cleaning removes
bool is_nonspacing_mark(char32_t c);   // Mn (8)
bool is_mark(char32_t c);              // Mn, Mc, Me (9)
bool is_cjk_ideograph(char32_t c);     // the CJK blocks BERT isolates

// Per-character full lowercase mapping, without context (no final-sigma rule).
std::string lowercase(std::string_view s);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view s, Form form);

// Byte offsets of the extended grapheme cluster boundaries, from 0 to s.size() inclusive.
std::vector<std::size_t> grapheme_boundaries(std::string_view s);

}  // namespace tolvane::platform::tokenizer::unicode
