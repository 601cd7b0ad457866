// Smart-folder classification of N frames of 768 values (N = 100,000 unless
// TOLVANE_CLASSIFY_BENCH_N says otherwise; 100 frames a file unless TOLVANE_CLASSIFY_BENCH_PER_FILE
// says otherwise, thumbnails not readable so that only the scoring is timed), beside the
// single-threaded scalar scoring it replaced; then the size and writing time of the answer the
// page reads at start (counts only, and the paths of the largest tag when one is chosen) beside
// the whole answer with every path. Run:
//   tolvane_bench --benchmark_filter=Classify
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "search/classify.hpp"
#include "settings/db.hpp"
#include "vecdb/kernels.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::index;
namespace vecdb = platform::vecdb;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;

// Text that is not a number and values of 0 or less give the default, since atol returns 0 for
// such text.
std::size_t frames() {
  const char* n = std::getenv("TOLVANE_CLASSIFY_BENCH_N");
  const long v = n ? std::atol(n) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : 100000;
}

std::size_t frames_per_file() {
  const char* n = std::getenv("TOLVANE_CLASSIFY_BENCH_PER_FILE");
  const long v = n ? std::atol(n) : 0;
  return v > 0 ? static_cast<std::size_t>(v) : 100;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Independent normal values scaled to length 1 point in every direction with equal likelihood, so
// no label is favoured, and dot products of such vectors are cosines.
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
  // The winning indices are added up and returned so that the result depends on the scoring and
  // the compiler cannot drop the work.
  std::size_t sum = 0;
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const auto v = vectors->row(i);
    // get returns a span for label c, which lets one loop serve the plain scene vectors and the
    // keyed tags. Starting from lowest() lets a label win with a negative score, and the strict >
    // keeps the first of equal scores.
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
  const std::size_t per_file = frames_per_file();
  // One generator with a fixed seed feeds scenes, tags and frames in turn, so an extra draw
  // changes the vectors made after it.
  std::mt19937 rng(11);
  std::vector<std::vector<float>> scenes;
  for (std::size_t i = 0; i < search::classify::kScenes.size(); ++i) scenes.push_back(unit(rng));
  std::vector<index::embedder::KeyedVector> tags;
  for (const char* t : search::classify::kTags) tags.push_back({t, unit(rng)});
  vecdb::Utf8Array ids, paths, thumbs;
  vecdb::FixedSizeListArray vectors(kDim);
  for (std::size_t i = 0; i < n; ++i) {
    // With 100 frames a file, frames 0 to 99 share clip_0 and so one video id; frame 100 starts
    // clip_1.
    const std::string path = "/home/user/Videos/library/2024/trip/clip_" + std::to_string(i / per_file) + ".mp4";
    ids.push(settings::path_id(path));
    paths.push(path);
    thumbs.push("");
    vectors.push(unit(rng));
  }
  // One batch holds all the frames, which is why scalar_votes can be given batches[0] alone. At
  // 100,000 frames the vectors take about 307 MB.
  std::vector<vecdb::RecordBatch> batches{
      vecdb::RecordBatch::make(vecdb::Schema({vecdb::Field::utf8("video_id"), vecdb::Field::utf8("path"),
                                              vecdb::Field::utf8("thumb"), vecdb::Field::vector("vector", kDim)}),
                               {ids, paths, thumbs, vectors})
          .value()};
  // The parts are timed by hand, because the time the framework reports covers the whole body,
  // both scorings and the JSON together.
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
    t0 = Clock::now();
    const std::string whole = search::classify::classify_json(r);
    const double whole_ms = ms_since(t0);
    t0 = Clock::now();
    const std::string counts = search::classify::classify_json(r, false);
    const double counts_ms = ms_since(t0);
    std::vector<std::string> largest;
    // The first tag is taken as the largest, which relies on the order group_frames leaves them
    // in. Without tags the list stays empty.
    if (!r.tags.empty()) largest.push_back(r.tags.front().key);
    t0 = Clock::now();
    // Start 0 with the largest size_t as the limit keeps the tag's paths on one page, the
    // costliest case. Choosing the paths and writing them are timed together.
    const std::string page = search::classify::path_page_json(
        search::classify::paths_of(r, search::classify::Dimension::Tags, largest, 0, std::numeric_limits<std::size_t>::max()));
    const double page_ms = ms_since(t0);
    // Files are counted by rounding up: 250 frames at 100 a file make 3.
    std::printf("classify answer at start: %zu files: counts %zu bytes in %.2f ms; before: every path %zu bytes in %.1f ms"
                " (%.0fx smaller); paths of the largest tag on demand %zu bytes in %.1f ms\n",
                (n + per_file - 1) / per_file, counts.size(), counts_ms, whole.size(), whole_ms,
                double(whole.size()) / double(counts.size()), page.size(), page_ms);
  }
}
// Fixed at one iteration, since the framework would otherwise choose the number itself and the
// body prints its figures each time.
BENCHMARK(BM_ClassifyFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
