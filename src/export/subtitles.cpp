/*
 * Turns timed cues into the text of one ASS script and writes it to a file. A first pass over the
 * cues reduces each one's look to a font size, a colour and an alignment, and gives equal looks
 * one shared style name. A second pass writes one event per cue and finds its style by the cue's
 * index, so the list of names must stay parallel to the cues. Sizes and margins are computed for
 * the same frame size that the script's header declares.
 */
#include "export/subtitles.hpp"

#include <cmath>

namespace tolvane::exporter {
namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point that starts at `s[i]` and its length in bytes (1 for a stray byte).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xE3 is 1110 0011, so three bytes.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one stray byte, so a caller still moves
  // forward.
  if (i + len > s.size()) return {0xFFFD, 1};
  if (len == 1) return {b < 0x80 ? b : 0xFFFD, 1};
  // The mask keeps the payload bits of the first byte: for E3 80 80 it is 0x0F, leaving 3, and the
  // two following bytes make it 0x3000, a space.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

std::string two_digits(std::int64_t v) {
  std::string s = std::to_string(v);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct AssStyle {
  std::string name;
  std::string colour;
  std::int64_t font_size;
  std::int64_t alignment;
};

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to find where the last code point starts.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto [cp, len] = decode_at(text, start);
    // A sequence that does not end exactly at `end` is malformed; trimming stops there and keeps
    // its bytes.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ass_timestamp(double seconds) {
  const double x = seconds < 0 ? 0 : seconds;
  // Rounding before the split lets a carry reach the minutes: 59.999 becomes 6000 and prints as
  // 0:01:00.00, not with 60 seconds.
  const std::int64_t n = round_i64(x * 100);
  const std::int64_t s = n / 100;
  const std::int64_t c = n % 100;
  return std::to_string(s / 3600) + ":" + two_digits((s % 3600) / 60) + ":" + two_digits(s % 60) + "." + two_digits(c);
}

std::string ass_colour(std::string_view color) {
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  if (color.size() == 6) {
    int v[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) ok = ok && (v[i] = hex_value(color[i])) >= 0;
    if (ok) {
      static const char* kHex = "0123456789ABCDEF";
      std::string out = "&H00";
      // The byte pairs go out in reverse: "#FF8000" gives "&H000080FF".
      for (int pair : {2, 1, 0}) {
        out += kHex[v[2 * pair]];
        out += kHex[v[2 * pair + 1]];
      }
      return out;
    }
  }
  return "&H00FFFFFF";
}

std::string ass_script(const std::vector<Subtitle>& cues, const std::optional<SubtitleStyle>& default_style,
                       std::uint32_t width, std::uint32_t height) {
  const std::int64_t margin_v = std::max<std::int64_t>(round_i64(0.045 * height), 8);
  std::vector<AssStyle> styles;
  std::vector<std::string> cue_style;
  for (const Subtitle& cue : cues) {
    // A cue's own style replaces the default as a whole: if its colour is empty the cue is white,
    // whatever the default's colour.
    const std::optional<SubtitleStyle>& chosen = cue.style ? cue.style : default_style;
    const double size = chosen && chosen->size > 0 ? chosen->size : 64;  // NaN is not above 0
    const std::string color = chosen && !chosen->color.empty() ? chosen->color : "#FFFFFF";
    const bool top = chosen && chosen->position == "top";
    // Size 64 on a 720-pixel frame becomes 43. Alignment 8 is top centre, 2 is bottom centre.
    AssStyle want{"", ass_colour(color), std::max<std::int64_t>(round_i64(size * height / 1080), 8), top ? 8 : 2};
    std::string name;
    for (const auto& s : styles) {
      if (s.font_size == want.font_size && s.colour == want.colour && s.alignment == want.alignment) {
        name = s.name;
        break;
      }
    }
    if (name.empty()) {
      want.name = name = "s" + std::to_string(styles.size());
      styles.push_back(want);
    }
    cue_style.push_back(name);
  }

  std::string out;
  out += "[Script Info]\nScriptType: v4.00+\n";
  out += "PlayResX: " + std::to_string(width) + "\nPlayResY: " + std::to_string(height) + "\n";
  out += "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\n";
  out += "Format: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BackColour, Bold, Alignment, MarginL, MarginR, "
         "MarginV, Outline, Shadow, BorderStyle\n";
  for (const auto& s : styles) {
    out += "Style: " + s.name + ",Arial," + std::to_string(s.font_size) + "," + s.colour + ",&H00000000,&H00000000,-1," +
           std::to_string(s.alignment) + ",20,20," + std::to_string(margin_v) + ",2,0,1\n";
  }
  out += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  for (std::size_t i = 0; i < cues.size(); ++i) {
    std::string text;
    for (char ch : trim_unicode_space(cues[i].text)) {
      if (ch == '\n') text += "\\N";
      else text += ch;
    }
    // Zero margins in an event mean that the style's margins apply. The text comes last, so commas
    // in it do not split the line.
    out += "Dialogue: 0," + ass_timestamp(cues[i].start) + "," + ass_timestamp(cues[i].end) + "," + cue_style[i] +
           ",,0,0,0,," + text + "\n";
  }
  return out;
}

Status write_ass_subtitles(const std::vector<Subtitle>& cues, const std::optional<SubtitleStyle>& default_style,
                           std::uint32_t width, std::uint32_t height, const std::filesystem::path& path) {
  return write_output_file(path, ass_script(cues, default_style, width, height));
}

}  // namespace tolvane::exporter
