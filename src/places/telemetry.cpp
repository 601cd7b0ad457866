/*
 * Finds a recorded position in text taken from videos, and fetches such text from a stream by
 * running ffmpeg. Location tags go to one parser and telemetry lines to another; both turn number
 * text into doubles through a strict whole-string parse and accept a pair only if the plausibility
 * test passes. Text that doesn't fit gives an empty optional, not an error. The parsers share no
 * state, so calls need no order.
 */
#include "places/telemetry.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace tolvane::places {

namespace {

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters stay as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  s = trim_left(s);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text as a decimal float (an optional sign, digits, one dot, an exponent).
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  // from_chars accepts a minus but no plus, so the sign is taken off here and applied at the end.
  // A second sign is refused below, or "+-5" would parse as -5.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Trailing characters fail the whole parse: "12-3" gives none, not 12. from_chars also reads
  // "nan" and "inf", which is_plausible_location rejects later.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

// One coordinate may be zero: (0, 10) on the equator passes, while (0, 0), which devices commonly
// write without a fix, does not.
bool is_plausible_location(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180 &&
         (std::fabs(lat) > 0.0001 || std::fabs(lon) > 0.0001);
}

std::optional<Location> parse_iso6709(std::string_view key, const util::json& value) {
  if (ascii_lower(key).find("location") == std::string::npos || !value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  // Each sign starts a token and digits or dots extend it; another character closes it, and digits
  // are then dropped until the next sign. "+37.7749-122.4194+010.000/" gives three tokens, of
  // which the third, the altitude, is not used.
  std::vector<std::string> tokens;
  bool open = false;
  for (char c : trim(text)) {
    if (c == '+' || c == '-') {
      tokens.emplace_back(1, c);
      open = true;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      if (open) tokens.back() += c;
    } else {
      open = false;
    }
  }
  if (tokens.size() < 2) return std::nullopt;
  auto degree_digits = [](const std::string& t) {
    const auto dot = t.find('.');
    return (dot == std::string::npos ? t.size() : dot) - 1;  // after the sign
  };
  // Degrees have at most two digits for latitude and three for longitude. "+3746.494" has four
  // before the dot, so it is degrees and minutes and must not be read as 3746 degrees.
  if (degree_digits(tokens[0]) >= 3 || degree_digits(tokens[1]) >= 4) return std::nullopt;
  const auto lat = parse_decimal(tokens[0]), lon = parse_decimal(tokens[1]);
  if (!lat || !lon || !is_plausible_location(*lat, *lon)) return std::nullopt;
  return Location{*lat, *lon};
}

// The label is matched by exact case at its first occurrence, so callers lower-case the line
// first. The number ends at the first character that is not a digit, sign or dot; with no number
// there, the empty slice parses to none.
std::optional<double> parse_labelled_number(std::string_view line, std::string_view label) {
  const auto at = line.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_left(line.substr(at + label.size()));
  if (!rest.empty() && rest.front() == ':') rest = trim_left(rest.substr(1));
  std::size_t n = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '+' || rest[n] == '-' || rest[n] == '.'))
    ++n;
  return parse_decimal(rest.substr(0, n));
}

std::optional<Location> parse_srt_telemetry(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = ascii_lower(raw);

    // A line with a readable latitude is settled here: if its longitude is missing or the pair
    // implausible, the GPS form is not tried and the search moves to the next line.
    if (auto lat = parse_labelled_number(line, "latitude")) {
      auto lon = parse_labelled_number(line, "longitude");
      if (!lon) lon = parse_labelled_number(line, "longtitude");
      if (lon && is_plausible_location(*lat, *lon)) return Location{*lat, *lon};
      continue;
    }
    const auto gps = line.find("gps");
    if (gps == std::string::npos) continue;
    std::string_view after = trim_left(std::string_view(line).substr(gps + 3));
    if (after.empty() || after.front() != '(') continue;
    after.remove_prefix(1);
    const auto comma = after.find(',');
    if (comma == std::string_view::npos) continue;
    auto piece = [](std::string_view p) {
      p = trim(p);
      while (!p.empty() && p.back() == ')') p.remove_suffix(1);
      return parse_decimal(p);
    };
    const auto second_end = after.find(',', comma + 1);
    // Longitude comes first in this form: "gps(-122.4194, 37.7749, 15)" gives latitude 37.7749.
    // Without a third value the latitude piece runs to the line's end, and piece() strips its
    // closing bracket.
    const auto lon = piece(after.substr(0, comma));
    const auto lat = piece(after.substr(comma + 1, second_end == std::string_view::npos ? std::string_view::npos
                                                                                         : second_end - comma - 1));
    if (lat && lon && is_plausible_location(*lat, *lon)) return Location{*lat, *lon};
  }
  return std::nullopt;
}

std::optional<std::string> extract_telemetry_stream(const media::MediaTools& tools, const std::filesystem::path& path,
                                                    std::uint32_t index, std::string_view format, std::string* unread) {
  // The whitelist precedes -i so that it applies to the input: ffmpeg may then open local files
  // only, even if the container refers to other addresses.
  std::vector<std::string> argv{tools.ffmpeg, "-v", "quiet", "-protocol_whitelist", "file", "-i", media::ffmpeg_input(path),
                                "-map", "0:" + std::to_string(index)};
  // The frame limit is set per stream type, d for data and s for subtitles, so it has to match the
  // kind of stream `format` stands for.
  if (format == "data") {
    argv.insert(argv.end(), {"-c", "copy", "-frames:d", "120"});
  } else {
    argv.insert(argv.end(), {"-frames:s", "120"});
  }
  argv.insert(argv.end(), {"-f", std::string(format), "-"});
  platform::ProcessOptions options{argv, {}, {}, {}};
  options.stall_limit = tools.stall_limit;
  auto out = tools.runner->run(options);
  if (unread && !out) *unread = out.error();
  // Output gathered before a stall is discarded below. A run that finishes but writes nothing also
  // returns none, yet leaves `unread` untouched, which lets the caller tell the two apart.
  if (unread && out && out->timed_out) *unread = platform::timed_out_text(options, media::lossy_utf8(path.native()));
  if (!out || out->timed_out || out->out.empty()) return std::nullopt;
  return std::move(out->out);
}

}  // namespace tolvane::places
