// The gazetteer: building it from the built-in table, and one nearest-city search; the places
// pass's bookkeeping over a library of TOLVANE_PLACES_BENCH_FILES files (default 20,000).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "settings/app_state.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "places/geocode.hpp"
#include "places/places.hpp"

namespace {

using namespace tolvane::places;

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

// The pass over a library whose every file is read (the probe answers at once, so only the
// pass's own work is timed): the chunks at its end against those at its start, and the end's
// chunk against re-reading and re-saving places.json of that size, which every chunk once did.
void BM_PlacesPassChunks(benchmark::State& state) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const char* env = std::getenv("TOLVANE_PLACES_BENCH_FILES");
  const std::size_t n = env && std::atol(env) > 0 ? static_cast<std::size_t>(std::atol(env)) : 20000;
  std::string tmpl = (fs::temp_directory_path() / "tolvane-places-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const auto dirs = tolvane::platform::AppDirs::rooted(root / "home");
  tolvane::settings::AppState app;
  {
    auto conn = tolvane::settings::connect_db(dirs, app);
    auto t = (*conn)->create_table("library", tolvane::index::library_schema(2));
    std::vector<tolvane::index::LibraryRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      tolvane::index::LibraryRow r;
      r.path = "/media/lib/f" + std::to_string(i % 50) + "/clip" + std::to_string(i) + ".mp4";
      r.video_id = tolvane::settings::path_id(r.path);
      r.name = "clip";
      r.kind = "clip";
      r.source_root = "/media/lib";
      r.mtime = 1.7e9;
      r.thumb = "t.jpg";
      r.vector = {0.5f, 0.5f};
      rows.push_back(std::move(r));
    }
    (void)t->add(*tolvane::index::build_library_batch(rows, 2));
  }
  for (auto _ : state) {
    std::vector<double> chunk_ms;
    auto last = Clock::now();
    PlacesPassEnv pass;
    pass.dirs = dirs;
    pass.state = &app;
    pass.probe = [](const std::vector<tolvane::places::location::ProbeItem>& items) {
      std::vector<tolvane::places::location::ProbedItem> out;
      for (const auto& it : items) out.push_back({it.path, AutoEntry{it.mtime, Location{46.5, 6.6}, 2}});
      return out;
    };
    pass.emit = [&](std::string_view, std::string_view) {
      const auto now = Clock::now();
      chunk_ms.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    };
    const auto t0 = Clock::now();
    (void)places_run(pass);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t k = std::min<std::size_t>(5, chunk_ms.size() / 2);
    double first = 0, end = 0;
    for (std::size_t i = 0; i < k; ++i) first += chunk_ms[i], end += chunk_ms[chunk_ms.size() - 1 - i];
    first /= k ? k : 1;
    end /= k ? k : 1;
    const auto r0 = Clock::now();
    Store store = read_places_file(dirs);
    (void)write_places(dirs, store);
    const double reread_ms = std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
    std::printf("places: pass over %zu files in %.2f s (%.0f files/s); chunk of 256: first %.2f ms, last %.2f ms\n", n,
                secs, static_cast<double>(n) / secs, first, end);
    // Each chunk still writes the whole file once, so the last chunks cost more than the first.
    const double ratio = end / reread_ms;
    std::printf("places: last chunk %.2f ms, baseline re-reading and re-saving places.json of %zu entries %.2f ms: "
                "ratio %.2f, target <= 0.5  %s\n", end, n, reread_ms, ratio, ratio <= 0.5 ? "ok" : "MISSED");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_PlacesPassChunks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
