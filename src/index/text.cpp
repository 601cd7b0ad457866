/*
 * Turns text into the forms that word matching and script splitting need. All decoding goes
 * through one forward and one backward UTF-8 reader, so malformed bytes become U+FFFD instead of
 * stopping the work. Normalising lower-cases each character, tests it, folds it and appends it;
 * splitting scans for a separator, then trims the piece before it. The only state kept between
 * calls is a SentenceSplitter's position and done flag.
 */
#include "index/text.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace tolvane::index {
namespace {

// Next code point of UTF-8 `s` at `i`; malformed bytes read as U+FFFD.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  // U8_NEXT moves past at least one byte even on bad input, so loops over `i` end. Callers must
  // pass `i` below the size.
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Full lower-case mapping of one character, without context (Σ always becomes σ).
int lower_full(UChar32 c, UChar32 out[4]) {
  // ASCII skips ICU; 'A' (65) + 32 gives 'a' (97).
  if (c < 0x80) {
    out[0] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return 1;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  // A character ICU cannot map stands for itself, so callers get at least one code point.
  if (U_FAILURE(status) || len <= 0) {
    out[0] = c;
    return 1;
  }
  int n = 0;
  // U16_NEXT advances `i`; the bound on `n` keeps writes inside `out`.
  for (int32_t i = 0; i < len && n < 4;) {
    UChar32 cp;
    U16_NEXT(dst, i, len, cp);
    out[n++] = cp;
  }
  return n;
}

// Expects lower-cased input. One code point gives one, so "straße" becomes "strase"; letters
// outside the table, such as ø, pass through.
UChar32 fold_latin(UChar32 c) {
  switch (c) {
    case 0xDF: return 's';
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: return 'a';
    case 0xE7: return 'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF1: return 'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    default: return c;
  }
}

// Beyond letters and decimal digits this accepts characters such as ² and ⅳ.
bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t gc = u_charType(c);
  return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

bool is_split_char(UChar32 c, bool commas) {
  switch (c) {
    case '.': case '!': case '?': case ';': case '\n':
    case 0x3002: case 0xFF01: case 0xFF1F: case 0xFF1B:
      return true;
    case ',': case 0xFF0C:
      return commas;
    default:
      return false;
  }
}

bool is_mark(UChar32 c) {
  switch (c) {
    case ' ': case '"': case '\'': case '*': case ',': case '-': case '.':
    case 0xB7: case 0x2022: case 0xFF0C:
      return true;
    default:
      return false;
  }
}

// Code point before byte offset `end` of `s`, and its start.
UChar32 prev_cp(std::string_view s, std::size_t& end) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(end);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  end = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

// An end moves only after a whole character was dropped, so the view never cuts inside one. The
// second loop stops at `b`, which makes a wholly dropped text an empty view.
template <class Pred>
std::string_view trim(std::string_view s, Pred drop) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t i = b;
    if (!drop(next_cp(s, i))) break;
    b = i;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t i = e;
    if (!drop(prev_cp(s, i))) break;
    e = i;
  }
  return s.substr(b, e - b);
}

// The last white-space pass is needed because a mark can hide a tab: "•", tab, "Hello" loses the
// bullet first and the tab afterwards.
std::optional<std::string> clean_piece(std::string_view piece) {
  auto ws = [](UChar32 c) { return u_isUWhiteSpace(c) != 0; };
  piece = trim(piece, ws);
  piece = trim(piece, is_mark);
  piece = trim(piece, ws);
  // Counts characters, not bytes: one Chinese character takes three bytes but is still too short.
  // Counting stops at two.
  std::size_t i = 0;
  int count = 0;
  while (i < piece.size() && count < 2) {
    next_cp(piece, i);
    ++count;
  }
  if (count < 2) return std::nullopt;
  return std::string(piece);
}

}  // namespace

// "Été 2024!" becomes "ete 2024": the space is kept once, and the one that "!" leaves at the end
// is removed.
std::string normalize_search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool last_sep = true;  // nothing appended yet counts as a separator
  for (std::size_t i = 0; i < text.size();) {
    UChar32 lowered[4];
    const int n = lower_full(next_cp(text, i), lowered);
    for (int k = 0; k < n; ++k) {
      const UChar32 c = lowered[k];
      if (is_alphanumeric(c)) {
        append_utf8(out, fold_latin(c));
        last_sep = false;
      } else if (!last_sep) {
        out.push_back(' ');
        last_sep = true;
      }
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<std::optional<std::string>> normalize_search_texts(std::size_t count,
                                                               const std::function<std::string_view(std::size_t)>& text) {
  std::vector<std::optional<std::string>> out(count);
  // `text` is called from several threads at once. Each index writes its own slot, so no lock is
  // needed.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::string_view s = text(i);
      std::string norm = normalize_search_text(s);
      // A present but empty string differs from no entry: "!!" normalises to "".
      if (norm != s) out[i] = std::move(norm);
    }
  });
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

// Lower-cases the text as a whole because the final sigma depends on its neighbours, which
// lower_full does not see. An ICU failure returns the input unchanged.
std::string lowercase(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 → UTF-16, lower-case, back; malformed bytes become U+FFFD.
  std::u16string src(text.size() + 1, u'\0');
  int32_t src_len = 0;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(src.data()), static_cast<int32_t>(src.size()), &src_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::u16string dst(static_cast<std::size_t>(src_len) * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t dst_len = u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                                       reinterpret_cast<const UChar*>(src.data()), src_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit needs at most three UTF-8 bytes.
  std::string out(static_cast<std::size_t>(dst_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, reinterpret_cast<const UChar*>(dst.data()),
              dst_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// Loops past pieces that clean_piece rejects: "Hi there! . Bye" gives "Hi there", skips the blank
// piece, then gives "Bye".
std::optional<std::string> SentenceSplitter::next() {
  while (!done_) {
    const std::size_t start = pos_;
    std::size_t end = text_.size();
    std::size_t i = pos_;
    bool found = false;
    while (i < text_.size()) {
      const std::size_t at = i;
      // `i` ends up behind the separator while `at` keeps its start, so the piece excludes it and
      // the next scan begins after it.
      if (is_split_char(next_cp(text_, i), split_commas_)) {
        end = at;
        found = true;
        break;
      }
    }
    if (found) {
      pos_ = i;
    } else {
      // The rest of the text is the last piece; setting the flag first ends the loop even when
      // that piece is rejected.
      done_ = true;
    }
    if (auto piece = clean_piece(text_.substr(start, end - start))) return piece;
  }
  return std::nullopt;
}

std::vector<std::string> split_sentences(std::string_view text, bool split_commas) {
  std::vector<std::string> out;
  SentenceSplitter splitter(text, split_commas);
  while (auto piece = splitter.next()) out.push_back(std::move(*piece));
  return out;
}

}  // namespace tolvane::index
