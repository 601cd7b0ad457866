// Folder scan speed: a warm scan of 1,000 unchanged files must start no helper program and
// take at most 1 s; a cold scan of 200 short videos must reach at least 6× the throughput of
// probing them one at a time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>

#include <tbb/global_control.h>

#include "../tests/fixtures/media_fixtures.hpp"
#include "../tests/helpers/temp_dir.hpp"
#include "media/scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

// A folder of `n` media files: copies of one tiny video and one tiny photo, alternating
// (or videos only).
struct Library {
  test::TempDir tmp;
  fs::path folder;
  std::vector<fs::path> files;

  Library(int n, bool videos_only) {
    folder = tmp.path() / "lib";
    fs::create_directories(folder / "sub");
    const fs::path video = tmp.path() / "seed.mp4";
    const fs::path photo = tmp.path() / "seed.jpg";
    if (!test::make_video(video, {.seconds = 1.0, .audio = true}) || !test::make_photo(photo)) return;
    for (int i = 0; i < n; ++i) {
      const bool is_video = videos_only || i % 2 == 0;
      const fs::path dst =
          folder / (i % 3 == 0 ? "sub" : "") / ("f" + std::to_string(i) + (is_video ? ".mp4" : ".jpg"));
      fs::copy_file(is_video ? video : photo, dst);
      files.push_back(dst);
    }
  }
};

void warm_scan(benchmark::State& state) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  static Library lib(1000, false);
  static test::TempDir app;
  static media::scan::ProbeCacheSlot slot;
  test::CountingRunner runner;
  media::scan::ScanEnv env{platform::AppDirs::rooted(app.path()), test::counting_tools(runner), {}, &slot};
  static bool cold_done = false;
  if (!cold_done) {
    (void)media::scan::scan_folder(env, lib.folder.string());  // fills the probe cache and thumbnails
    cold_done = true;
  }
  runner.started = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    auto r = media::scan::scan_folder(env, lib.folder.string());
    items = r ? r->size() : 0;
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["helpers_started"] = runner.started.load();
}
BENCHMARK(warm_scan)->Unit(benchmark::kMillisecond)->Iterations(10);

// CPU seconds used so far by ended child processes.
double children_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Seconds per probe, one at a time.
double sequential_probe_seconds(const std::vector<fs::path>& files, std::size_t n) {
  const auto tools = media::MediaTools::from_path();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n && i < files.size(); ++i) benchmark::DoNotOptimize(media::probe_video(tools, files[i]));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(n);
}

Library& videos() {
  static Library lib(200, true);
  return lib;
}

void sequential_probe(benchmark::State& state) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  auto& lib = videos();
  for (auto _ : state) state.SetIterationTime(sequential_probe_seconds(lib.files, 40) * 40);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 40);
}
BENCHMARK(sequential_probe)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void cold_scan(benchmark::State& state) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  auto& lib = videos();
  const double per_probe = sequential_probe_seconds(lib.files, 40);
  double seconds = 0, helper_cpu = 0;
  for (auto _ : state) {
    auto app = std::make_unique<test::TempDir>();
    media::scan::ProbeCacheSlot slot;
    media::scan::ScanEnv env{platform::AppDirs::rooted(app->path()), media::MediaTools::from_path(), {}, &slot};
    const double cpu0 = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto r = media::scan::scan_folder(env, lib.folder.string());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    helper_cpu += children_cpu_seconds() - cpu0;
    seconds += s;
    state.SetIterationTime(s);
    benchmark::DoNotOptimize(r);
  }
  const double files_per_s = static_cast<double>(lib.files.size() * state.iterations()) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(lib.files.size() * state.iterations()));
  state.counters["seq_probes_per_s"] = 1.0 / per_probe;
  state.counters["speedup_vs_one_probe_at_a_time"] = files_per_s * per_probe;
  // Cores kept busy by the helper programs on average (machine load from elsewhere lowers it).
  state.counters["helper_cores_busy"] = helper_cpu / seconds;
}
BENCHMARK(cold_scan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same cold scan on one pool thread (40 videos), for the scan's own parallel speed-up.
void cold_scan_one_thread(benchmark::State& state) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  static Library lib(40, true);
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) {
    test::TempDir app;
    media::scan::ProbeCacheSlot slot;
    media::scan::ScanEnv env{platform::AppDirs::rooted(app.path()), media::MediaTools::from_path(), {}, &slot};
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(media::scan::scan_folder(env, lib.folder.string()));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(lib.files.size() * state.iterations()));
}
BENCHMARK(cold_scan_one_thread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
