/*
 * Turns a latitude and longitude into a place name by a grid lookup. The compressed city table is
 * unpacked and parsed once into rows filed under their one-degree cell, and text and rows stay for
 * the life of the process because the rows are views into the text. A lookup scans just the cells
 * around the position: first for the city that leads by population weighed against distance, then
 * in a wider block for the nearest one. Ties are settled by visiting order, so the order of cells
 * and rows is part of the result.
 */
#include "places/geocode.hpp"

#include <brotli/decode.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace tolvane::places {

extern const unsigned char kCityTableBrotli[];
extern const std::size_t kCityTableBrotliSize;
extern const std::size_t kCityTableSize;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kLeadRadiusKm = 50.0;
constexpr double kNamedRadiusKm = 25.0;
constexpr double kRegionRadiusKm = 150.0;

std::uint64_t cell_key(std::int32_t y, std::int32_t x) {
  // Both halves pass through uint32 first, so a negative x cannot sign-extend over the bits of y:
  // cell (-1, 2) packs to 0xFFFFFFFF00000002.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) << 32) | static_cast<std::uint32_t>(x);
}

std::optional<double> read_double(std::string_view s) {
  double v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // The whole field has to be a number: "12a", an empty field and a lone "+" give none.
  if (ec != std::errc() || ptr != e || b == e) return std::nullopt;
  return v;
}

std::int32_t wrap_lon_cell(std::int64_t v) {
  // Wraps across the antimeridian: cell 180 becomes -180 and -181 becomes 179. A C++ remainder
  // keeps the sign of the dividend, hence the added 360.
  std::int64_t m = (v + 180) % 360;
  if (m < 0) m += 360;
  return static_cast<std::int32_t>(m - 180);
}

// Visits the cells of the (2r+1)² neighbourhood in order: latitude outer, longitude inner.
template <typename F>
void visit_cells(const Gazetteer& g, double lat, double lon, int r, F&& f) {
  const std::int64_t cy = floor_cell(lat);
  const std::int64_t cx = floor_cell(lon);
  for (int dy = -r; dy <= r; ++dy) {
    const std::int64_t y = cy + dy;
    // The sum is made in 64 bits because floor_cell may have saturated; a row outside the 32-bit
    // range is skipped, not wrapped to another key.
    if (y < std::numeric_limits<std::int32_t>::min() || y > std::numeric_limits<std::int32_t>::max()) continue;
    for (int dx = -r; dx <= r; ++dx) {
      auto it = g.grid.find(cell_key(static_cast<std::int32_t>(y), wrap_lon_cell(cx + dx)));
      if (it == g.grid.end()) continue;
      for (std::uint32_t i : it->second) f(g.cities[i]);
    }
  }
}

PlaceName full_name(const City& c) { return {std::string(c.city), std::string(c.region), std::string(c.country)}; }

}  // namespace

std::int32_t floor_cell(double v) {
  // Not-a-number fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

double distance_km(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
  const double dp = (lat2 - lat1) * kDegToRad, dl = (lon2 - lon1) * kDegToRad;
  const double s1 = std::sin(dp / 2), s2 = std::sin(dl / 2);
  const double h = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  // Rounding can lift the root just above 1 for opposite points of the globe, where asin would
  // give not-a-number.
  return 12742.0 * std::asin(std::min(1.0, std::sqrt(h)));
}

Gazetteer build_gazetteer(std::string_view text) {
  Gazetteer g;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view f[6];
    std::size_t n = 0, start = 0;
    bool too_many = false;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      // Reached with six fields only when a tab followed the sixth, so a trailing tab makes the
      // line too long.
      if (n == 6) {
        too_many = true;
        break;
      }
      f[n++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (too_many || n != 6) continue;
    auto lat = read_double(f[3]);
    auto lon = read_double(f[4]);
    if (!lat || !lon) continue;
    double pop = read_double(f[5]).value_or(1.0);
    // Written as a negation so that not-a-number becomes 1 as well.
    if (!(pop >= 1.0)) pop = 1.0;
    const auto index = static_cast<std::uint32_t>(g.cities.size());
    g.grid[cell_key(floor_cell(*lat), floor_cell(*lon))].push_back(index);
    g.cities.push_back(City{f[0], f[1], f[2], *lat, *lon, pop});
  }
  return g;
}

std::optional<PlaceName> nearest_city_in(const Gazetteer& g, double lat, double lon) {
  const City* leader = nullptr;
  double leader_d = 0;
  visit_cells(g, lat, lon, 1, [&](const City& c) {
    const double d = distance_km(lat, lon, c.lat, c.lon);
    if (!(d <= kLeadRadiusKm)) return;
    if (leader) {
      // The score is population / (distance + 1)². 100000 people at 9 km score 1000 and 5000
      // people at 1 km score 1250, so the small town leads. On equal scores the later city takes
      // over.
      const double a = leader->population / ((leader_d + 1) * (leader_d + 1));
      const double b = c.population / ((d + 1) * (d + 1));
      if (a > b) return;
    }
    leader = &c;
    leader_d = d;
  });
  // A leader between 25 and 50 km away still blocks the full name of a smaller city close by; the
  // answer then falls to the region.
  if (leader && leader_d <= kNamedRadiusKm) return full_name(*leader);

  const City* nearest = nullptr;
  double nearest_d = 0;
  visit_cells(g, lat, lon, 2, [&](const City& c) {
    const double d = distance_km(lat, lon, c.lat, c.lon);
    if (!nearest || d < nearest_d) {
      nearest = &c;
      nearest_d = d;
    }
  });
  if (nearest && nearest_d <= kRegionRadiusKm)
    return PlaceName{std::string(), std::string(nearest->region), std::string(nearest->country)};
  return std::nullopt;
}

std::string load_city_table() {
  std::string s(kCityTableSize, '\0');
  // Goes in as the room available and comes back as the bytes written. A failure sets it to 0,
  // which yields a gazetteer without cities.
  std::size_t size = s.size();
  if (BrotliDecoderDecompress(kCityTableBrotliSize, kCityTableBrotli, &size,
                              reinterpret_cast<std::uint8_t*>(s.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    size = 0;
  s.resize(size);
  return s;
}

std::string_view city_table_text() {
  static const std::string* text = new std::string(load_city_table());
  return *text;
}

const Gazetteer& gazetteer() {
  static const Gazetteer* g = new Gazetteer(build_gazetteer(city_table_text()));
  return *g;
}

std::optional<PlaceName> nearest_city(double lat, double lon) { return nearest_city_in(gazetteer(), lat, lon); }

}  // namespace tolvane::places
