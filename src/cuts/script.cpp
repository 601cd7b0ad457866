#include "cuts/script.hpp"

#include <unicode/utf8.h>

#include "index/text.hpp"

namespace tolvane::cuts {
namespace {

// The blanks of the page's own rule (a JavaScript `\s`), so that both sides cut alike.
bool is_blank(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool ends_sentence(UChar32 c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF0E || c == 0xFF01 || c == 0xFF1F;
}

bool cuts_line(UChar32 c) { return c == '\n' || c == '\r' || c == ';' || c == 0xFF1B; }

bool leads_line(UChar32 c) {
  return c == '-' || c == 0x2022 || (c >= '0' && c <= '9') || c == '.' || c == 0x3001 || c == ')' || c == 0xFF09 ||
         is_blank(c);
}

// The code point at byte `i` (negative for a byte that starts no valid sequence) and the byte after it.
std::pair<UChar32, std::size_t> next_cp(std::string_view s, std::size_t i) {
  UChar32 c;
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  return {c, static_cast<std::size_t>(pos)};
}

// `s` without a leading run of code points that `drop` takes.
template <class Pred>
std::string_view drop_leading(std::string_view s, Pred drop) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, after] = next_cp(s, i);
    if (!drop(c)) break;
    i = after;
  }
  return s.substr(i);
}

std::string_view trim_blanks(std::string_view s) {
  s = drop_leading(s, is_blank);
  // From the end: the last code point that is not a blank ends the text.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, after] = next_cp(s, i);
    if (!is_blank(c)) end = after;
    i = after;
  }
  return s.substr(0, end);
}

std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, after] = next_cp(s, i);
    n += c >= 0x10000 ? 2 : 1;
    i = after;
  }
  return n;
}

}  // namespace

std::vector<std::string> script_lines(std::string_view script) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < script.size();) {
    auto [c, after] = next_cp(script, i);
    if (cuts_line(c)) {
      pieces.push_back(script.substr(start, i - start));
      start = i = after;
      continue;
    }
    i = after;
    if (!ends_sentence(c)) continue;
    pieces.push_back(script.substr(start, i - start));
    // The blanks after the mark go with it, up to the end of the line.
    while (i < script.size()) {
      auto [b, past] = next_cp(script, i);
      if (!is_blank(b) || b == '\n' || b == '\r') break;
      i = past;
    }
    start = i;
  }
  pieces.push_back(script.substr(start));

  std::vector<std::string> out;
  for (std::string_view p : pieces) {
    p = drop_leading(trim_blanks(p), leads_line);
    if (utf16_units(p) > 1) out.emplace_back(p);
  }
  return out;
}

std::vector<SceneLine> scene_lines(const std::vector<std::string>& lines, const std::vector<std::string>& phrases) {
  std::vector<std::string> lowered;
  lowered.reserve(lines.size());
  for (const auto& l : lines) lowered.push_back(index::lowercase(l));
  std::vector<std::vector<std::string>> found(lines.size());
  // Phrases are looked for in order: in the line of the last one found, after it, or later.
  std::size_t at = 0, from = 0, matched = 0;
  std::vector<std::string> usable;
  for (const auto& raw : phrases) {
    const std::string phrase(trim_blanks(raw));
    if (phrase.empty()) continue;
    usable.push_back(phrase);
    const std::string lower = index::lowercase(phrase);
    for (std::size_t li = at; li < lines.size(); ++li) {
      const auto idx = lowered[li].find(lower, li == at ? from : 0);
      if (idx == std::string::npos) continue;
      found[li].push_back(phrase);
      at = li;
      from = idx + lower.size();
      ++matched;
      break;
    }
  }
  const bool one_to_one = matched == 0 && usable.size() == lines.size();
  std::vector<SceneLine> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string query;
    if (one_to_one) {
      query = usable[i];
    } else if (found[i].empty()) {
      query = lowered[i];
    } else {
      for (const auto& f : found[i]) query += (query.empty() ? "" : ", ") + f;
    }
    out.push_back(SceneLine{lines[i], std::move(query)});
  }
  return out;
}

}  // namespace tolvane::cuts
