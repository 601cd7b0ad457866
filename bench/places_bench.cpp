// The gazetteer: building it from the built-in table, and one nearest-city search.
#include <benchmark/benchmark.h>

#include <random>

#include "index/places/geocode.hpp"

namespace {

using namespace tolvane::index::places;

void BM_GazetteerBuild(benchmark::State& state) {
  for (auto _ : state) {
    // Decompression included: a process does both once, on first use.
    const std::string text = load_city_table();
    Gazetteer g = build_gazetteer(text);
    benchmark::DoNotOptimize(g.cities.data());
  }
}
BENCHMARK(BM_GazetteerBuild)->Unit(benchmark::kMillisecond);

void BM_NearestCity(benchmark::State& state) {
  (void)gazetteer();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(-60, 70), lon(-180, 180);
  std::vector<std::pair<double, double>> points(4096);
  for (auto& p : points) p = {lat(rng), lon(rng)};
  // Land-heavy points too: around large cities, where cells are fullest.
  for (std::size_t i = 0; i < points.size(); i += 2) points[i] = {31.2 + (i % 7) * 0.1, 121.4 + (i % 5) * 0.1};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = points[i++ % points.size()];
    benchmark::DoNotOptimize(nearest_city(p.first, p.second));
  }
}
BENCHMARK(BM_NearestCity)->Unit(benchmark::kMicrosecond);

}  // namespace
