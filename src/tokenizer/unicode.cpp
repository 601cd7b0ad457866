/*
 * Repairs, classifies, lowercases, normalizes and splits text for the tokenizer. Input must pass
 * through repair_utf8 before the other text functions, because the decoder next reads continuation
 * bytes without checking them. The character tests take single decoded code points and leave what
 * they cannot answer by plain comparison to ICU's property tables. Normalization goes through
 * UTF-16 and hands the input back unchanged when the ICU normalizer fails. The only state kept
 * between calls is one break iterator per thread.
 */
#include "tokenizer/unicode.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>

namespace tolvane::platform::tokenizer::unicode {

// Each continuation byte takes six bits and the lead byte the rest: U+20AC becomes E2 82 AC.
// Surrogates and values above U+10FFFF are not rejected here.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_ascii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto cont = [&](std::size_t k) {
    return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Lone continuation bytes, C0, C1 and F5 to FF leave len at 0, which marks an invalid lead.
    // min is the smallest code point that needs this length; anything below it is an overlong
    // form.
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; min = 0x10000; }
    bool ok = len != 0;
    std::size_t k = 1;
    for (; ok && k < len; ++k) ok = cont(i + k);
    if (ok) {
      std::size_t j = i;
      // next does no bounds check, so it may run only after all continuation bytes were found. E0
      // 80 AF has the right shape but decodes to 0x2F, below 0x800, and is refused.
      const char32_t c = next(s, j);
      ok = c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skip the lead byte and the continuation bytes that belonged to it.
      ++i;
      // E2 82 followed by 'a' gives one U+FFFD and keeps the 'a'. len caps the skip at the bytes
      // the lead announced; when it is 0, nothing is skipped and each stray continuation byte gets
      // its own U+FFFD.
      while (i < n && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_word(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  const auto x = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(x, UCHAR_ALPHABETIC) || u_hasBinaryProperty(x, UCHAR_JOIN_CONTROL))
    return true;
  const auto mask = U_GET_GC_MASK(x);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

namespace {

// The reference tokenizers classify some characters with Unicode tables of an older version
// (categories of Unicode 8.0, combining marks of Unicode 9.0); a character assigned later has
// no such class there. This is the version check that reproduces those answers.
bool assigned_by(char32_t c, uint8_t major) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  // Only the major number counts: with 8, a character from 8.0 passes and one from 9.0 does not.
  return age[0] <= major;
}

}  // namespace

bool is_punctuation(char32_t c) {
  if (c == 0x166D) return true;  // CANADIAN SYLLABICS CHI SIGN: Po until Unicode 12
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0 && assigned_by(c, 8);
}

bool is_bert_punctuation(char32_t c) {
  // These ranges take in symbols such as $, +, < and ~, which Unicode does not class as
  // punctuation, so is_punctuation refuses them.
  if (c < 0x80)
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  return is_punctuation(c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_control(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  // Tab, line feed and carriage return are Cc and count as control here; a caller that wants them
  // as spaces must test for them first.
  if ((mask & (U_GC_CC_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0) return true;
  return (mask & U_GC_CF_MASK) != 0 && assigned_by(c, 8);
}

bool is_nonspacing_mark(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK && assigned_by(c, 8);
}

bool is_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0 && assigned_by(c, 9);
}

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::string lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    const char32_t c = next(s, i);
    if (c == 0x130) {
      // The one unconditional multi-character lowercase mapping: İ → i + combining dot.
      out.append("i\xCC\x87");
      continue;
    }
    // u_tolower maps one code point to exactly one, which is why İ needs its own branch above.
    append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

namespace {

std::u16string to_utf16(std::string_view s) {
  // No UTF-8 sequence yields more UTF-16 units than it has bytes (four bytes give a surrogate
  // pair), so this size suffices.
  std::u16string out(s.size(), u'\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                s.data(), static_cast<int32_t>(s.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
  return out;
}

std::string to_utf8(const std::u16string& s) {
  // Three bytes per unit is the worst case: a surrogate pair needs only four for its two units.
  std::string out(s.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len,
              reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
  return out;
}

// ICU owns these shared instances, so they must not be closed.
const UNormalizer2* instance(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  switch (form) {
    case Form::NFC: return unorm2_getNFCInstance(&status);
    case Form::NFD: return unorm2_getNFDInstance(&status);
    case Form::NFKC: return unorm2_getNFKCInstance(&status);
    case Form::NFKD: return unorm2_getNFKDInstance(&status);
  }
  return nullptr;
}

}  // namespace

std::string normalize(std::string_view s, Form form) {
  if (is_ascii(s)) return std::string(s);
  const UNormalizer2* norm = instance(form);
  if (norm == nullptr) return std::string(s);
  const std::u16string in = to_utf16(s);
  UErrorCode status = U_ZERO_ERROR;
  if (unorm2_isNormalized(norm, reinterpret_cast<const UChar*>(in.data()),
                          static_cast<int32_t>(in.size()), &status) &&
      U_SUCCESS(status))
    return std::string(s);
  // If this guess is too small, ICU still returns the full length, and the second attempt uses
  // exactly that. Two U+FDFA in NFKD need 36 units but get 2 * 2 + 16 = 20, so they take both
  // passes.
  std::u16string out(in.size() * 2 + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t len = unorm2_normalize(
        norm, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
        reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(len));
    return to_utf8(out);
  }
  return std::string(s);
}

namespace {

struct BreakIteratorDeleter {
  void operator()(UBreakIterator* bi) const { ubrk_close(bi); }
};

UBreakIterator* character_iterator() {
  // One iterator cannot serve two threads at once, so each thread opens its own and reuses it. A
  // failed open stores null and is not retried on that thread.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorDeleter> bi = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    return std::unique_ptr<UBreakIterator, BreakIteratorDeleter>(U_SUCCESS(status) ? it : nullptr);
  }();
  return bi.get();
}

}  // namespace

std::vector<std::size_t> grapheme_boundaries(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  if (is_ascii(s)) {
    // ASCII text: every byte is a cluster except CR LF, which stays together.
    for (std::size_t i = 0; i < s.size(); ++i)
      if (!(i > 0 && s[i] == '\n' && s[i - 1] == '\r')) out.push_back(i);
    // The end is a boundary too: 'a', CR, LF, 'b' gives 0, 1, 3, 4, and empty text gives just 0.
    out.push_back(s.size());
    return out;
  }
  UBreakIterator* bi = character_iterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (bi != nullptr && U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
  if (bi == nullptr || U_FAILURE(status)) {
    // Without a break iterator, fall back to one cluster per code point.
    utext_close(ut);
    std::size_t i = 0;
    while (i < s.size()) {
      out.push_back(i);
      i += seq_len(static_cast<unsigned char>(s[i]));
    }
    out.push_back(s.size());
    return out;
  }
  for (int32_t p = ubrk_first(bi); p != UBRK_DONE; p = ubrk_next(bi))
    out.push_back(static_cast<std::size_t>(p));
  // The iterator works on its own shallow clone, so this UText can be closed. The clone still
  // points at the bytes of s, so the iterator must be given new text before its next use.
  utext_close(ut);
  if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
  if (out.back() != s.size()) out.push_back(s.size());
  return out;
}

}  // namespace tolvane::platform::tokenizer::unicode
