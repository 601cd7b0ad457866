// Film export and playback proxies against bare ffmpeg. A 20-clip 1080p timeline through the
// composer must take at most 1.15× one hand-written ffmpeg run that makes the same cuts, joins
// them and encodes with the same settings; a playback proxy of a 60 s 1080p source at most 1.1×
// the bare transcode with the proxy's settings. The counter `ratio` is the figure to compare.
// The memory runs export a 4K timeline at 2160p and 1080p and report the helpers' peak memory
// together (`peak_gb`) beside the bound the composer keeps (`bound_gb`) and the time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../tests/fixtures/media_fixtures.hpp"
#include "../tests/helpers/temp_dir.hpp"
#include "export/compose.hpp"
#include "export/filters.hpp"
#include "export/preview.hpp"
#include "platform/sysinfo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A 1080p30 source with sound, `seconds` long.
bool make_source(const fs::path& out, int seconds) {
  const std::string d = std::to_string(seconds);
  return test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=" + d, "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                           "yuv420p", "-c:a", "aac", "-shortest", media::ffmpeg_input(out)});
}

bool run_ffmpeg_args(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::run_process(platform::ProcessOptions{argv, {}, {}, {}});
  return out && out->exit_code == 0;
}

void export_20_clips_1080p(benchmark::State& state) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  test::TempDir tmp;
  const fs::path src = tmp.path() / "source.mp4";
  if (!make_source(src, 42)) {
    state.SkipWithError("could not make the source");
    return;
  }
  exporter::ExportRequest req;
  for (int i = 0; i < 20; ++i) req.clips.push_back({src.string(), i * 2.0 + 0.5, i * 2.0 + 1.5, std::nullopt});
  const auto filter = exporter::clip_video_filter(1920, 1080, 30, std::make_pair(1920u, 1080u), std::nullopt);

  // The same cuts in one run: seek per input, the clip filter and the clip's sound per clip,
  // one concat, one encode, the same loudness normalisation.
  std::vector<std::string> bare = {"-v", "error", "-y"};
  std::string graph;
  std::string labels;
  for (std::size_t i = 0; i < req.clips.size(); ++i) {
    bare.insert(bare.end(), {"-ss", exporter::three_decimals(req.clips[i].start), "-t", "1.000", "-i",
                             media::ffmpeg_input(src)});
    const std::string n = std::to_string(i);
    graph += "[" + n + ":v]" + *filter + "[v" + n + "];[" + n + ":a]aresample=48000[a" + n + "];";
    labels += "[v" + n + "][a" + n + "]";
  }
  graph += labels + "concat=n=20:v=1:a=1[v][a0];[a0]loudnorm=I=-14:TP=-1.5:LRA=11[a]";
  bare.insert(bare.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "[a]"});
  for (auto& a : exporter::encode_video_args(true)) bare.push_back(a);
  bare.insert(bare.end(), {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", "-movflags", "+faststart",
                           media::ffmpeg_input(tmp.path() / "bare.mp4")});

  const auto dirs = platform::AppDirs::rooted(tmp.path() / "data");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!run_ffmpeg_args(bare)) {
      state.SkipWithError("the bare ffmpeg run failed");
      return;
    }
    theirs += seconds_since(start);
    start = std::chrono::steady_clock::now();
    exporter::ExportRequest r = req;
    r.out = (tmp.path() / "film.mp4").string();
    auto done = exporter::compose_timeline(dirs, std::move(r));
    const double s = seconds_since(start);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    ours += s;
    state.SetIterationTime(s);
  }
  state.counters["bare_ffmpeg_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(export_20_clips_1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// A long timeline: 2,000 photo clips of a tenth of a second each must become one film.
void export_2000_photo_clips(benchmark::State& state) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  test::TempDir tmp;
  const fs::path photo = tmp.path() / "photo.png";
  if (!test::make_photo(photo)) {
    state.SkipWithError("could not make the photo");
    return;
  }
  exporter::ExportRequest req;
  req.resolution = 240;
  for (int i = 0; i < 2000; ++i) req.clips.push_back({photo.string(), 0, 0.1, std::nullopt});
  const auto dirs = platform::AppDirs::rooted(tmp.path() / "data");
  for (auto _ : state) {
    exporter::ExportRequest r = req;
    r.out = (tmp.path() / "film.mp4").string();
    const auto start = std::chrono::steady_clock::now();
    auto done = exporter::compose_timeline(dirs, std::move(r));
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    state.SetIterationTime(seconds_since(start));
    const auto info = media::probe_video(tmp.path() / "film.mp4");
    state.counters["film_s"] = info && info->duration ? *info->duration : 0;
  }
}
BENCHMARK(export_2000_photo_clips)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The resident memory of this process's helper programs together, sampled every 20 ms while
// `work` runs: the highest sum seen.
std::uint64_t peak_children_memory(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::uint64_t peak = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::thread sampler([&] {
    while (!done) {
      std::uint64_t sum = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char st = 0;
        long ppid = 0;
        rest >> st >> ppid;
        if (ppid != ::getpid()) continue;
        std::ifstream statm(e.path() / "statm");
        std::uint64_t size = 0, resident = 0;
        if (statm >> size >> resident) sum += resident * static_cast<std::uint64_t>(page);
      }
      peak = std::max(peak, sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak;
}

// Eight 1.5 s clips of a 4K source exported at `resolution`: the time, the helpers' peak memory
// together, and the bound the composer keeps them under (three quarters of the memory available
// when it starts), in GB.
void export_memory(benchmark::State& state, std::uint32_t resolution) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  test::TempDir tmp;
  const fs::path src = tmp.path() / "uhd.mp4";
  if (!test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=13", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=13", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "-c:a", "aac", "-shortest", media::ffmpeg_input(src)})) {
    state.SkipWithError("could not make the source");
    return;
  }
  exporter::ExportRequest req;
  req.resolution = resolution;
  for (int i = 0; i < 8; ++i) req.clips.push_back({src.string(), i * 1.5, i * 1.5 + 1.5, std::nullopt});
  const auto dirs = platform::AppDirs::rooted(tmp.path() / "data");
  constexpr double GB = 1024.0 * 1024 * 1024;
  const auto [w, h] = exporter::frame_size_for_aspect("16:9", resolution);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t estimate = exporter::segment_memory_estimate(w, h, std::make_pair(3840u, 2160u), false, cores);
  for (auto _ : state) {
    const std::uint64_t available = platform::sysinfo::available_memory_bytes();
    exporter::ExportRequest r = req;
    r.out = (tmp.path() / "film.mp4").string();
    Result<std::string> done = fail("not run");
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t peak = peak_children_memory([&] { done = exporter::compose_timeline(dirs, std::move(r)); });
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    state.SetIterationTime(seconds_since(start));
    state.counters["peak_gb"] = static_cast<double>(peak) / GB;
    state.counters["bound_gb"] = static_cast<double>(available / 4 * 3) / GB;
    state.counters["available_gb"] = static_cast<double>(available) / GB;
    state.counters["segment_estimate_gb"] = static_cast<double>(estimate) / GB;
    state.counters["at_once"] = static_cast<double>(exporter::parallel_segments(estimate, available, cores));
  }
}
void export_memory_2160p(benchmark::State& state) { export_memory(state, 2160); }
void export_memory_1080p(benchmark::State& state) { export_memory(state, 1080); }
BENCHMARK(export_memory_2160p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(export_memory_1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void proxy_60s_1080p(benchmark::State& state) {
  if (!test::have_ffmpeg()) {
    state.SkipWithError("ffmpeg/ffprobe not installed");
    return;
  }
  test::TempDir tmp;
  const fs::path src = tmp.path() / "source.mp4";
  if (!make_source(src, 60)) {
    state.SkipWithError("could not make the source");
    return;
  }
  std::vector<std::string> bare = {"-v", "error", "-y", "-i", media::ffmpeg_input(src), "-vf", "scale=-2:720"};
  for (auto& a : exporter::encode_video_args(false)) bare.push_back(a);
  bare.insert(bare.end(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart",
                           media::ffmpeg_input(tmp.path() / "bare.mp4")});
  double ours = 0, theirs = 0;
  int round = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!run_ffmpeg_args(bare)) {
      state.SkipWithError("the bare ffmpeg run failed");
      return;
    }
    theirs += seconds_since(start);
    // A fresh data folder each round, so the proxy is made and not reused.
    const auto dirs = platform::AppDirs::rooted(tmp.path() / ("data" + std::to_string(round++)));
    start = std::chrono::steady_clock::now();
    auto proxy = exporter::preview_transcode(dirs, src.string());
    const double s = seconds_since(start);
    if (!proxy) {
      state.SkipWithError(proxy.error().c_str());
      return;
    }
    ours += s;
    state.SetIterationTime(s);
  }
  state.counters["bare_ffmpeg_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(proxy_60s_1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
