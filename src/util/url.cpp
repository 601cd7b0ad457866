/*
 * Both decoders walk the text once from left to right, share one escape check and copy other bytes
 * as they stand. A decoded byte is not looked at again, so "%2541" gives "%41".
 */
#include "util/url.hpp"

namespace tolvane::util {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at s[i] ("%41" → 'A'), or -1 when there is none.
int escape_at(std::string_view s, std::size_t i) {
  // Both digits must lie inside the text: for "%4" at i = 0, 2 >= 2 gives -1. The caller has
  // already matched the '%'.
  if (i + 2 >= s.size()) return -1;
  const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::optional<std::string> percent_decode_bytes(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      const int b = escape_at(s, i);
      if (b < 0) return std::nullopt;
      out.push_back(static_cast<char>(b));
      // The loop's own ++i passes the '%'; this passes the two digits.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_decode_keeping_broken(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int b = s[i] == '%' ? escape_at(s, i) : -1;
    // A broken '%' uses up one byte only, so "%%41" still decodes its second '%' and gives "%A".
    if (b < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return out;
}

}  // namespace tolvane::util
