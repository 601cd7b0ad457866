/*
 * Checks the lookup that turns a coordinate into a city, region and country. The built-in table is
 * tested for selected rows and for the names it gives at known coordinates. Small tables made here
 * go through build_gazetteer and nearest_city_in, with distances and populations picked so that
 * one ranking, distance or parsing rule decides the outcome. The remaining tests cover cell
 * numbers at extreme coordinates and the sharing of one table between threads.
 */
#include "places/geocode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <tuple>

namespace tolvane::places {
namespace {

// 6371 km times π/180 is about 111.19 km per degree of latitude. Cases just inside and outside a
// limit, such as 149.9 and 150.1 km, rely on the lookup measuring with a matching radius.
constexpr double kKmPerDegree = 12742.0 / 2 * 3.141592653589793 / 180;  // along a meridian

TEST(Gazetteer, BuiltInTableHoldsTheTellingRows) {
  const auto& g = gazetteer();
  ASSERT_GT(g.cities.size(), 20000u);
  EXPECT_EQ(g.cities[0].city, "les Escaldes");
  EXPECT_EQ(g.cities[1].city, "Andorra la Vella");
  auto find = [&](std::string_view name, std::string_view country) -> const City* {
    for (const auto& c : g.cities)
      if (c.city == name && c.country == country) return &c;
    return nullptr;
  };
  struct Row {
    const char *city, *region, *country;
    double lat, lon, population;
  };
  for (const Row& r : {Row{"les Escaldes", "Escaldes-Engordany", "Andorra", 42.5073, 1.5341, 15853},
                       Row{"Andorra la Vella", "Andorra la Vella", "Andorra", 42.5078, 1.5211, 20430},
                       Row{"Vatican City", "", "Vatican", 41.9027, 12.4541, 829},
                       Row{"Ngerulmud", nullptr, "Palau", 7.5008, 134.6238, 1},  // 0 weighs as 1; no division name in the carrier
                       Row{"Labasa", "Northern", "Fiji", -16.4332, 179.3645, 27949}}) {
    const City* c = find(r.city, r.country);
    ASSERT_TRUE(c) << r.city;
    // A null region leaves the region unchecked, while an empty string demands that the row has
    // none.
    if (r.region) {
      EXPECT_EQ(c->region, r.region) << r.city;
    }
    EXPECT_DOUBLE_EQ(c->lat, r.lat) << r.city;
    EXPECT_DOUBLE_EQ(c->lon, r.lon) << r.city;
    EXPECT_DOUBLE_EQ(c->population, r.population) << r.city;
  }
  const City* shanghai = find("Shanghai", "China");
  ASSERT_TRUE(shanghai);
  EXPECT_EQ(shanghai->region, "Shanghai");
  // Divisions with numeric GeoNames codes are named too, not only those with ISO codes.
  for (const auto& [city, country, region] : {std::tuple{"Munich", "Germany", "Bavaria"},
                                              {"Paris", "France", "Ile-de-France"},
                                              {"Tokyo", "Japan", "Tokyo"},
                                              {"Toronto", "Canada", "Ontario"},
                                              {"Mumbai", "India", "Maharashtra"},
                                              {"Zürich", "Switzerland", "Zürich"},
                                              // Division codes newer than the first list of names.
                                              {"Bergen", "Norway", "Vestland"},
                                              {"Trondheim", "Norway", "Trøndelag"},
                                              {"Kathmandu", "Nepal", "Bagmati Province"},
                                              {"Antananarivo", "Madagascar", "Analamanga"},
                                              {"Pristina", "Kosovo", "Pristina Districte"}}) {
    const City* c = find(city, country);
    ASSERT_TRUE(c) << city;
    EXPECT_EQ(c->region, region) << city;
  }
  // The count is multiplied by 1000 below instead of dividing the table size, which keeps the
  // check in whole numbers: fewer than one row in a thousand may lack a region.
  const auto unnamed = std::count_if(g.cities.begin(), g.cities.end(), [](const City& c) { return c.region.empty(); });
  // Only places in no first-level division (Gibraltar, Vatican City, Nouakchott, …) are left.
  EXPECT_LT(unnamed * 1000, static_cast<std::ptrdiff_t>(g.cities.size())) << unnamed << " rows without a region";
  // Grouped by country in code order: Andorra (AD) first, Zimbabwe (ZW) last.
  EXPECT_EQ(g.cities.back().country, "Zimbabwe");
  for (const auto& c : g.cities) ASSERT_TRUE(std::isfinite(c.lat) && std::fabs(c.lat) <= 90 && c.lon < 180) << c.city;
}

TEST(Gazetteer, NearestCityOfKnownPlaces) {
  struct Case {
    double lat, lon;
    std::optional<PlaceName> want;
  };
  // Longitudes -179.9 and 179.3645 fall in cells -180 and 179, which are neighbours only when the
  // grid wraps; the gap is about 0.74 degrees. At 78 km the city name is left empty while region
  // and country are still given.
  const Case cases[] = {
      // The larger town 0.62 km away outweighs the smaller one at 0.45 km.
      {42.5075, 1.5286, PlaceName{"Andorra la Vella", "Andorra la Vella", "Andorra"}},
      {42.5073, 1.5341, PlaceName{"les Escaldes", "Escaldes-Engordany", "Andorra"}},
      // Cells wrap at the 180th meridian: Labasa, 78 km away, lends its region and country.
      {-16.43, -179.9, PlaceName{"", "Northern", "Fiji"}},
      {-40.0, -120.0, std::nullopt},  // open ocean
      {std::nan(""), 10.0, std::nullopt},
      {10.0, std::numeric_limits<double>::infinity(), std::nullopt},
      {1e300, -1e300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_city(c.lat, c.lon), c.want) << c.lat << "," << c.lon;
}

// A synthetic table: cities due north of (10, 20.5) at the given distances.
std::string table(const std::vector<std::tuple<std::string, double, double>>& cities) {
  std::string t;
  // std::to_string writes six decimals, so a latitude is off by at most about 0.06 m, far less
  // than the 100 m between a case and its limit. Equal distances give identical text and so
  // exactly equal coordinates.
  for (const auto& [name, km, pop] : cities)
    t += name + "\tR-" + name + "\tC-" + name + "\t" + std::to_string(10.0 + km / kKmPerDegree) + "\t20.5\t" +
         std::to_string(pop) + "\n";
  return t;
}

TEST(Gazetteer, LeaderAndNearestRules) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, double, double>> cities;
    std::optional<PlaceName> want;
  };
  // Population raises a city's score and distance lowers it. The 25 km limit is applied to the
  // leader alone: with huge leading from 40 km, town is not named as the city although it lies 3
  // km away. If zero weighed nothing, a population of 3 at 1 km would win the last row.
  const std::vector<Case> cases = {
      {"big city at 20 km beats a town at 2 km", {{"town", 2, 20000}, {"big", 20, 1000000}}, PlaceName{"big", "R-big", "C-big"}},
      {"moved to 30 km it loses", {{"town", 2, 20000}, {"big", 30, 1000000}}, PlaceName{"town", "R-town", "C-town"}},
      {"a leader beyond 25 km names only the nearest's region",
       {{"town", 3, 15000}, {"huge", 40, 10000000}}, PlaceName{"", "R-town", "C-town"}},
      {"equal scores: the later city leads", {{"a", 0, 7}, {"b", 0, 7}}, PlaceName{"b", "R-b", "C-b"}},
      {"equal distance in stage two: the first wins", {{"a", 120, 5}, {"b", 120, 9}}, PlaceName{"", "R-a", "C-a"}},
      {"149.9 km still gives region and country", {{"far", 149.9, 5}}, PlaceName{"", "R-far", "C-far"}},
      {"150.1 km gives nothing", {{"far", 150.1, 5}}, std::nullopt},
      {"population 0 weighs as 1", {{"zero", 0, 0}, {"three", 1, 3}}, PlaceName{"zero", "R-zero", "C-zero"}},
  };
  for (const auto& c : cases) {
    const std::string text = table(c.cities);
    const Gazetteer g = build_gazetteer(text);
    EXPECT_EQ(nearest_city_in(g, 10.0, 20.5), c.want) << c.what;
  }
}

TEST(Gazetteer, ParsingSkipsLinesThatDoNotFit) {
  // A line needs exactly six fields and a numeric latitude to be kept, but an unreadable or
  // negative population only falls back to 1. The carriage return of the first line and the
  // missing line end of the last one do no harm.
  const std::string text =
      "ok\tr\tc\t1.5\t2.5\t100\r\n"
      "five\tr\tc\t1.5\t2.5\n"
      "seven\tr\tc\t1.5\t2.5\t1\tx\n"
      "badlat\tr\tc\tnorth\t2.5\t1\n"
      "badpop\tr\tc\t1.5\t2.5\tmany\n"
      "negpop\tr\tc\t-1.5\t-2.5\t-7";
  const Gazetteer g = build_gazetteer(text);
  ASSERT_EQ(g.cities.size(), 3u);
  EXPECT_EQ(g.cities[0].city, "ok");
  EXPECT_DOUBLE_EQ(g.cities[0].population, 100);
  EXPECT_EQ(g.cities[1].city, "badpop");
  EXPECT_DOUBLE_EQ(g.cities[1].population, 1);
  EXPECT_DOUBLE_EQ(g.cities[2].population, 1);
  // Cells are floored, not truncated: -1.5 and -2.5 give -2 and -3. The two rows at 1.5, 2.5 share
  // a cell.
  EXPECT_EQ(g.grid.size(), 2u);  // cells (1, 2) and (-2, -3)
}

TEST(Gazetteer, CellsSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::int32_t want;
  };
  // Converting a double outside the range of int32_t is undefined in C++, so out-of-range values
  // are pinned to the nearest limit and NaN to 0.
  for (const Case& c : {Case{-0.5, -1}, Case{179.99, 179}, Case{std::nan(""), 0}, Case{inf, INT32_MAX},
                        Case{-inf, INT32_MIN}, Case{1e300, INT32_MAX}, Case{-1e300, INT32_MIN}})
    EXPECT_EQ(floor_cell(c.in), c.want) << c.in;
  // Neighbours of the extreme cells must not overflow.
  const Gazetteer g = build_gazetteer("x\tr\tc\t1e300\t-1e300\t5\n");
  // City and query share cells INT32_MAX and INT32_MIN, where a plain step of one to a neighbour
  // would overflow, and the expected answer is nothing.
  EXPECT_EQ(nearest_city_in(g, 1e300, -1e300), std::nullopt);
}

TEST(Gazetteer, ConcurrentFirstCallsShareOneInstance) {
  const Gazetteer* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the joins make those writes visible before the
  // comparison.
  for (auto& s : seen) threads.emplace_back([&s] { s = &gazetteer(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace tolvane::places
