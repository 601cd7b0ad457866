// Readers of the request text that the sharing server takes from the LAN: HTTP dates, the route
// path and the download query. Pure functions of their text (the fuzz targets read them alone).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::share {

// A time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::time_t t);
// The IMF-fixdate form only, with a real calendar date and time of day; nothing for anything
// else (the other forms, signs, spaces out of place, 30 February).
std::optional<std::time_t> parse_http_date(std::string_view s);

// Whether `path` fits a route `pattern` ("/t/{key}": {key} stands for one non-empty segment);
// that segment, still encoded, into `key`.
bool route_fits(std::string_view pattern, std::string_view path, std::string& key);

// The `start` and `end` members of a download's query string; other members are skipped.
struct Stretch {
  std::optional<double> start, end;
};
// The stretch, or why the query is refused ("invalid percent-encoding", "duplicate field
// `start`", "invalid float literal").
std::variant<Stretch, std::string> read_stretch(std::string_view query);

}  // namespace tolvane::share
