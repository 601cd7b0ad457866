// The bookkeeping readers (places.json, probe_cache.json, people.json, item_meta.json) at two
// sizes ten times apart: each must stay linear in its file (target 14x for 10x the entries: the
// parsed objects are sorted maps, n log n; a quadratic reader shows ~100x), and the strict
// duplicate checks must cost little beside nlohmann's plain parse of the same text. Run:
//   tolvane_bench --benchmark_filter=Readers
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "faces/registry.hpp"
#include "places/places.hpp"
#include "media/scan.hpp"
#include "settings/item_meta.hpp"
#include "util/json.hpp"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

// Distinct numbers give distinct paths, so a map filled from 0 to n - 1 holds exactly n entries.
// Number 100 gives /media/lib/folder3/clip100.mp4, since 100 % 97 is 3.
std::string path_of(std::size_t i) { return "/media/lib/folder" + std::to_string(i % 97) + "/clip" + std::to_string(i) + ".mp4"; }

std::string places_text(std::size_t n) {
  places::Store s;
  // Numbers divisible by 3 get no location, so the text carries entries of both shapes.
  for (std::size_t i = 0; i < n; ++i)
    s.autos[path_of(i)] = {1700000000.0 + static_cast<double>(i), i % 3 ? std::optional(places::Location{46.5, 6.6}) : std::nullopt, 2};
  // The first tenth of the paths also gets a manual entry: 10,000 automatic entries come with
  // 1,000 manual ones under the same keys.
  for (std::size_t i = 0; i < n / 10; ++i) s.manual[path_of(i)] = {1.0, 2.0};
  return places::places_json(s);
}

std::string probe_text(std::size_t n) {
  media::scan::ProbeCache c;
  for (std::size_t i = 0; i < n; ++i) c[path_of(i)] = {1700000000.5, 1000 + i, 1920, 1080, 12.5};
  return media::scan::write_probe_cache(c);
}

std::string people_text(std::size_t n) {
  faces::Registry r;
  r.next = n;
  // The ids run from p1 to p{n}, and people at even positions have an empty name, so half the
  // entries take the unnamed form.
  for (std::size_t i = 0; i < n; ++i)
    r.people.push_back({"p" + std::to_string(i + 1), i % 2 ? "Name " + std::to_string(i) : "", std::vector<float>(16, 0.25f),
                        3, "/crops/" + std::to_string(i) + ".jpg", 0.5f});
  return faces::serialize_people_registry(r);
}

std::string item_meta_text(std::size_t n) {
  util::ordered_json o = util::ordered_json::object();
  // Ratings cycle through 0 to 5 and every fourth item has a title. Since path_of never repeats
  // within the loop, each key appended is new to the object.
  for (std::size_t i = 0; i < n; ++i) {
    settings::ItemMeta m;
    m.tags = {"beach", "summer"};
    m.rating = static_cast<std::uint8_t>(i % 6);
    if (i % 4 == 0) m.title = "Title " + std::to_string(i);
    util::append_new_key(o, path_of(i), settings::item_meta_to_json(m));
  }
  return util::dump_pretty(o);
}

// The mean wall time of one call in milliseconds. `runs` must be above zero because it is the
// divisor, and a slow first call is averaged in, not dropped.
double ms_of(const std::function<void()>& f, int runs) {
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
}

// Smaller is better here: a value of 12.5 against a target of 14 gives a ratio of 0.89 and "ok". A
// miss is only printed; it does not fail the benchmark.
void report(const char* what, double value, const char* unit, double target) {
  const double ratio = value / target;
  std::printf("readers: %-52s %10.2f %-3s target <= %g %s  ratio %.2f  %s\n", what, value, unit, target, unit, ratio,
              ratio <= 1.0 ? "ok" : "MISSED");
  std::fflush(stdout);
}

// The parsers return different types, so `read` wraps each one and consumes its result inside the
// wrapper, which lets one loop time them all.
struct Reader {
  const char* name;
  std::string (*text)(std::size_t);
  std::function<void(const std::string&)> read;
};

void BM_ReadersLinear(benchmark::State& state) {
  const std::size_t small = 10000, large = 100000;
  const Reader readers[] = {
      {"places.json", places_text, [](const std::string& t) { benchmark::DoNotOptimize(places::parse_places(t)); }},
      {"probe_cache.json", probe_text, [](const std::string& t) { benchmark::DoNotOptimize(media::scan::load_probe_cache(t)); }},
      {"people.json", people_text,
       [](const std::string& t) { benchmark::DoNotOptimize(faces::parse_people_registry(t)); }},
      {"item_meta.json", item_meta_text,
       [](const std::string& t) { benchmark::DoNotOptimize(settings::read_item_meta_text(t)); }},
  };
  for (auto _ : state) {
    for (const auto& r : readers) {
      // Both texts are built before any clock starts, so only reading is timed.
      const std::string a = r.text(small), b = r.text(large);
      // The run counts differ to keep the large size short; ms_of divides by them, so the two
      // times compare directly.
      const double ta = ms_of([&] { r.read(a); }, 5), tb = ms_of([&] { r.read(b); }, 2);
      // Baseline: nlohmann's own parse of the same text, without any duplicate check.
      const double plain = ms_of([&] { benchmark::DoNotOptimize(util::json::parse(b)); }, 2);
      std::printf("readers: %-18s %zu entries %8.2f ms, %zu entries %8.2f ms (%.1f MB); plain parse %8.2f ms\n",
                  r.name, small, ta, large, tb, static_cast<double>(b.size()) / 1e6, plain);
      report((std::string(r.name) + ": 10x entries / 1x (time)").c_str(), tb / ta, "x", 14.0);
      // Both times come from the large text, so this ratio is the cost of the reader over the bare
      // parse at equal size.
      report((std::string(r.name) + ": reader / plain parse").c_str(), tb / plain, "x", 3.0);
    }
  }
}
BENCHMARK(BM_ReadersLinear)->Iterations(1)->Unit(benchmark::kMillisecond);

// The strict reader on the shape that was quadratic: one map of many object values.
void BM_ReadersStrictManyObjects(benchmark::State& state) {
  for (auto _ : state) {
    double t[2];
    const std::size_t sizes[2] = {20000, 200000};
    for (int i = 0; i < 2; ++i) {
      std::string text = "{";
      // Keys are distinct across the outer map, while "a" and "b" recur in each value. They are
      // duplicates only if the reader mixes up the scopes of separate objects.
      for (std::size_t k = 0; k < sizes[i]; ++k) {
        if (k) text += ',';
        text += "\"" + path_of(k) + "\":{\"a\":1,\"b\":[1,2]}";
      }
      text += "}";
      t[i] = ms_of([&] { benchmark::DoNotOptimize(util::parse_json_strict(text)); }, 2);
      std::printf("readers: strict reader, map of %zu objects %10.2f ms\n", sizes[i], t[i]);
    }
    report("strict reader: 10x keys / 1x (time)", t[1] / t[0], "x", 14.0);
  }
}
BENCHMARK(BM_ReadersStrictManyObjects)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
