/*
 * Turns request text into typed values or a refusal, and times into header text. The two date
 * functions share the name tables, whose order supplies the numbers. Route matching hands back the
 * key still encoded, and the query reader cuts out, decodes and checks one member at a time.
 * Nothing is kept between calls.
 */
#include "share/http_readers.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "util/url.hpp"

namespace tolvane::share {
namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order must stay; kMonths follows tm_mon in the
// same way.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": D marks a digit, N a name, anything else stands for itself.
  static constexpr std::string_view kForm = "NNN, DD NNN DDDD DD:DD:DD GMT";
  // With the length fixed at 29, the substr and num calls below can use constant offsets without
  // further bounds checks.
  if (s.size() != kForm.size()) return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const char c = s[i];
    if (kForm[i] == 'D' ? (c < '0' || c > '9') : kForm[i] != 'N' && c != kForm[i]) return std::nullopt;
  }
  auto one_of = [](std::string_view name, const auto& names) {
    for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
      if (name == names[i]) return i;
    }
    return -1;
  };
  const int mon = one_of(s.substr(8, 3), kMonths);
  if (one_of(s.substr(0, 3), kDays) < 0 || mon < 0) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    // The result needs no check: the form test left only digits here, at most four, which fit an
    // int.
    std::from_chars(s.data() + at, s.data() + at + n, v);
    return v;
  };
  std::tm tm{};
  tm.tm_mday = num(5, 2);
  tm.tm_mon = mon;
  tm.tm_year = num(12, 4) - 1900;
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  const std::tm asked = tm;
  const std::time_t t = timegm(&tm);
  // timegm moves a day or time out of range on (31 April is 1 May): such a date is none.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_year != asked.tm_year ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec) {
    return std::nullopt;
  }
  // A result of -1 is a valid time (31 Dec 1969 23:59:59), so it is not taken for a failure.
  return t;
}

bool route_fits(std::string_view pattern, std::string_view path, std::string& key) {
  const auto brace = pattern.find("{key}");
  if (brace == std::string_view::npos) return pattern == path;
  const std::string_view prefix = pattern.substr(0, brace);
  if (!path.starts_with(prefix)) return false;
  // For "/t/{key}", "/t/ab" gives "ab", while "/t/" and "/t/a/b" do not fit. A failed match leaves
  // `key` as it was.
  const std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  key = std::string(rest);
  return true;
}

std::variant<Stretch, std::string> read_stretch(std::string_view query) {
  Stretch out;
  std::size_t i = 0;
  while (i < query.size()) {
    const auto amp = query.find('&', i);
    const std::string_view pair = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    i = amp == std::string_view::npos ? query.size() : amp + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = util::percent_decode_bytes(pair.substr(0, eq), true);
    auto value = util::percent_decode_bytes(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // Names are compared after decoding, so "st%61rt=1" sets `start`. Broken encoding refuses the
    // query even in a member that would be skipped.
    if (!name || !value) return std::string("invalid percent-encoding");
    std::optional<double>* slot = *name == "start" ? &out.start : *name == "end" ? &out.end : nullptr;
    if (!slot) continue;
    if (slot->has_value()) return "duplicate field `" + *name + "`";
    std::string_view v = *value;
    // from_chars reads a minus but no plus, so one plus is dropped first; "++1" is still refused.
    if (v.starts_with('+')) v.remove_prefix(1);
    double d = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), d);
    // The number must use up the whole value: "1.5s" and "start=" are refused. "inf" and "nan" do
    // pass, so the caller has to test for finite values.
    if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::string("invalid float literal");
    *slot = d;
  }
  return out;
}

}  // namespace tolvane::share
