// Text helpers: numbers and white space in tool output, UTF-8 checks, lossy path names.
#include "media/media.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "media/media_internal.hpp"

namespace tolvane::media {

using namespace detail;

namespace detail {

// The whole text must be one number: "12.5" parses, while "12.5s", " 12.5" and an out-of-range
// "1e999" give nothing. The words inf and nan do parse, so a result need not be finite.
std::optional<double> parse_f64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes no leading plus, hence the strip above; without this check "+-5" would then
    // be read as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace detail

namespace {

// Unicode White_Space, as a UTF-8 prefix length at `s` (0 when none).
std::size_t white_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  static constexpr std::array<std::string_view, 17> kSpaces = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
  for (auto sp : kSpaces)
    if (starts(sp)) return sp.size();
  if (starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) return 3;
  return 0;
}

}  // namespace

namespace detail {

// Returns a view into the caller's bytes, so it must not outlive them. Text of white space alone
// comes back empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_len(s)) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    // UTF-8 can't be read backwards from the end, so tails of one to three bytes are tried, three
    // being the longest white space known here.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const auto tail = s.substr(s.size() - len);
      // The white space must fill the tail exactly. For " ab" the three-byte tail starts with a
      // space, but its length 1 is not 3, so nothing is cut.
      if (white_space_len(tail) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace detail

namespace {

// Length of the valid UTF-8 sequence at s[i], or, when it is invalid, minus the length of its
// maximal invalid prefix (the part one U+FFFD replaces).
long utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // Only the second byte has a narrower range: after E0 and F0 it rules out overlong forms,
    // after ED the surrogates, after F4 code points above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) return -static_cast<long>(k);
    const auto cc = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is read afresh as a possible start: E2 80 41 gives
    // -2, and the 41 survives as "A".
    if (cc < l || cc > h) return -static_cast<long>(k);
  }
  return static_cast<long>(len);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      // An invalid prefix is at least one byte long, so the loop moves on.
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// Undoes lossy_utf8 by searching the disk. If no entry matches, the component stays as given, so
// the result may name nothing that exists.
fs::path real_path(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  fs::path literal{std::string(text)};
  if (text.find(kReplacement) == std::string_view::npos) return literal;
  std::error_code ec;
  // A name may really contain U+FFFD, so an existing literal path wins. The link itself is
  // examined, so a dangling one counts as existing.
  if (fs::symlink_status(literal, ec).type() != fs::file_type::not_found && !ec) return literal;
  // Component by component: a component found as it stands is kept, one that holds U+FFFD is
  // looked for among the entries of the folder reached so far.
  fs::path out;
  for (const auto& part : literal) {
    fs::path next = out / part;
    const std::string& name = part.native();
    if (name.find(kReplacement) != std::string::npos && fs::symlink_status(next, ec).type() == fs::file_type::not_found) {
      // The first component of a relative path has no folder before it. "." is used for the
      // listing alone and does not enter the result.
      const fs::path folder = out.empty() ? fs::path(".") : out;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // Different damaged names can turn into the same text; the first one listed is taken.
        if (lossy_utf8(entry.path().filename().native()) == name) {
          next = out / entry.path().filename();
          break;
        }
      }
    }
    out = std::move(next);
  }
  return out;
}

}  // namespace tolvane::media
