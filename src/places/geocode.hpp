// The gazetteer: the built-in city table parsed into a one-degree grid, and `nearest_city`,
// which names a position after the leading city within 50 km (named in full within 25 km),
// else the region and country of the nearest city within 150 km.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::places {

struct PlaceName {
  std::string city;  // empty when only the region is named
  std::string region;
  std::string country;
  bool operator==(const PlaceName&) const = default;
};

// One row of the table; the texts are views into the table's text.
struct City {
  std::string_view city, region, country;
  double lat = 0, lon = 0;
  double population = 1;  // at least 1
};

struct Gazetteer {
  std::vector<City> cities;
  // (latitude cell, longitude cell) packed into 64 bits → indices of its cities in table order.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> grid;
};

// floor(v) as a 32-bit integer, saturated at the type's limits; not-a-number gives 0.
std::int32_t floor_cell(double v);

// Great-circle distance in km (haversine, Earth diameter 12742 km).
double distance_km(double lat1, double lon1, double lat2, double lon2);

// Parses a table of six tab-separated fields per line; lines that do not fit are skipped.
// The cities keep views into `text`, which must outlive the result.
Gazetteer build_gazetteer(std::string_view text);

// The search over any gazetteer.
std::optional<PlaceName> nearest_city_in(const Gazetteer& g, double lat, double lon);

// The built-in table, decompressed (each call); empty if it cannot be decompressed.
std::string load_city_table();
// The same, decompressed once per process.
std::string_view city_table_text();

// The built-in gazetteer, built once on first use (thread-safe).
const Gazetteer& gazetteer();

std::optional<PlaceName> nearest_city(double lat, double lon);

}  // namespace tolvane::places
