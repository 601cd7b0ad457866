// Smart-folder classification of N frames of 768 values (N = 100,000 unless
// TOLVANE_CLASSIFY_BENCH_N says otherwise; 100 frames a file, thumbnails not readable so that
// only the scoring is timed), beside the single-threaded scalar scoring it replaced. Run:
//   tolvane_bench --benchmark_filter=Classify
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "search/classify.hpp"
#include "settings/db.hpp"
#include "platform/vecdb/kernels.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::index;
namespace vecdb = platform::vecdb;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;

std::size_t frames() {
  const char* n = std::getenv("TOLVANE_CLASSIFY_BENCH_N");
  const long v = n ? std::atol(n) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : 100000;
}

std::vector<float> unit(std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  double s = 0;
  for (auto& x : v) {
    x = g(rng);
    s += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// The scoring as it was: one frame after the other, a scalar dot product per label.
std::size_t scalar_votes(const vecdb::RecordBatch& batch, const std::vector<std::vector<float>>& scenes,
                         const std::vector<index::embedder::KeyedVector>& tags) {
  const auto* vectors = batch.column_as<vecdb::FixedSizeListArray>("vector");
  std::size_t sum = 0;
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const auto v = vectors->row(i);
    auto best = [&](auto&& get, std::size_t count) {
      std::size_t b = 0;
      float top = std::numeric_limits<float>::lowest();
      for (std::size_t c = 0; c < count; ++c)
        if (const float s = settings::dot_f32(v, get(c)); s > top) top = s, b = c;
      return b;
    };
    sum += best([&](std::size_t c) { return std::span<const float>(scenes[c]); }, scenes.size());
    sum += best([&](std::size_t c) { return std::span<const float>(tags[c].vector); }, tags.size());
  }
  return sum;
}

void BM_ClassifyFrames(benchmark::State& state) {
  const std::size_t n = frames();
  std::mt19937 rng(11);
  std::vector<std::vector<float>> scenes;
  for (std::size_t i = 0; i < search::classify::kScenes.size(); ++i) scenes.push_back(unit(rng));
  std::vector<index::embedder::KeyedVector> tags;
  for (const char* t : search::classify::kTags) tags.push_back({t, unit(rng)});
  vecdb::Utf8Array ids, paths, thumbs;
  vecdb::FixedSizeListArray vectors(kDim);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = "/lib/f" + std::to_string(i / 100) + ".mp4";
    ids.push(settings::path_id(path));
    paths.push(path);
    thumbs.push("");
    vectors.push(unit(rng));
  }
  std::vector<vecdb::RecordBatch> batches{
      vecdb::RecordBatch::make(vecdb::Schema({vecdb::Field::utf8("video_id"), vecdb::Field::utf8("path"),
                                              vecdb::Field::utf8("thumb"), vecdb::Field::vector("vector", kDim)}),
                               {ids, paths, thumbs, vectors})
          .value()};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(scalar_votes(batches[0], scenes, tags));
    const double before = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    t0 = Clock::now();
    auto r = search::classify::group_frames(batches, scenes, tags);
    const double now = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
    std::printf("classify: %zu frames: %.1f ms (kernel %s, all cores), scalar single-thread %.1f ms, %.1fx faster\n", n,
                now, platform::vecdb::kernels::active_kernel(), before, before / now);
  }
}
BENCHMARK(BM_ClassifyFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
