// The clip tools.
//
//   Beats/240          beats of a 4-minute drum track (decoded while it streams from ffmpeg).
//                      Counters: decode_s, the time spent waiting for the decoder (target for
//                      the whole call: at most 1.5 s).
//   BeatsDsp/240       the analysis alone on the same decoded sound (target: at most 0.3 s).
//   Reframe/60         the person track of a 60 s 1080p clip with the bench detector
//                      (build/fixtures/bench/clip-tools/yolox.onnx, about 5.6 GFLOP per frame).
//                      Counters: model_s and outside_pct, the time outside model runs as a share
//                      of the whole (target: at most 15 %).
//   Erase/10           erase over 10 s of a 1080p clip (25 frames a second) with the bench
//                      inpainting model (about 2.5 GFLOP per frame). Counters: model_s, bare_s
//                      (one plain ffmpeg decode and encode of the same range with the same
//                      encoder settings), ratio = total / (model_s + bare_s) (target: at most
//                      1.3), and where the rest goes: extract_s, decode_s, write_s, encode_s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "../tests/helpers/model_catalogue.hpp"
#include "../tests/fixtures/clip_media.hpp"
#include "clip_tools/beat.hpp"
#include "build_config.hpp"
#include "clip_tools/erase.hpp"
#include "clip_tools/reframe_detect.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

fs::path bench_root() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-clip-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return root;
}

const fs::path& drum_track() {
  static const fs::path p = [] {
    fs::path f = bench_root() / "drums240.wav";
    test::make_beat_track(f, 128, 240, true);
    return f;
  }();
  return p;
}

void Beats(benchmark::State& state) {
  const auto& track = drum_track();
  double decode = 0;
  for (auto _ : state) {
    double waited = 0;
    auto g = clip_tools::beat::track_beats(media::default_media_tools(), track, &waited);
    if (!g) {
      state.SkipWithError(g.error().c_str());
      return;
    }
    decode += waited;
    benchmark::DoNotOptimize(g->bpm);
  }
  state.counters["decode_s"] = benchmark::Counter(decode, benchmark::Counter::kAvgIterations);
}
BENCHMARK(Beats)->Arg(240)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BeatsDsp(benchmark::State& state) {
  auto out = platform::run_process({{"ffmpeg", "-v", "error", "-i", drum_track().string(), "-ac", "1", "-ar", "22050",
                                     "-f", "f32le", "pipe:1"},
                                    {}, {}, {}});
  if (!out || out->exit_code != 0) {
    state.SkipWithError("decode failed");
    return;
  }
  std::vector<float> samples(out->out.size() / 4);
  std::memcpy(samples.data(), out->out.data(), samples.size() * 4);
  for (auto _ : state) benchmark::DoNotOptimize(clip_tools::beat::analyse(samples).bpm);
}
BENCHMARK(BeatsDsp)->Arg(240)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

clip_tools::reframe::ToolEnv bench_env(const fs::path& root, const char* id, const char* file) {
  clip_tools::reframe::ToolEnv env;
  env.dirs = platform::AppDirs::rooted(root / "app");
  env.models.app_data = root / "app" / "data";
  env.models.project_dir.clear();
  const auto dir = root / "app" / "data" / "models" / id;
  fs::create_directories(dir);
  fs::copy_file(fs::path(build::kBuildDir) / "fixtures" / "bench" / "clip-tools" / file, dir / file,
                fs::copy_options::overwrite_existing);
  env.models.table = tolvane::test::catalogue_sized_like(root / "app" / "data" / "models");
  return env;
}

void Reframe(benchmark::State& state) {
  const fs::path root = bench_root() / "reframe";
  const fs::path video = root / "walk1080.mp4";
  fs::create_directories(root);
  if (!fs::exists(video) && !test::make_moving_box(video, 1920, 1080, static_cast<double>(state.range(0)), 100, 25, 30)) {
    state.SkipWithError("could not make the clip");
    return;
  }
  auto env = bench_env(root, "yolox", "yolox.onnx");
  double model = 0;
  env.model_seconds = &model;
  double model_total = 0, total = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(root / "app" / "local" / "reframe", ec);  // no stored track: a full analysis
    const auto t0 = Clock::now();
    auto track = clip_tools::reframe::reframe_detect(env, video.string(), 0, static_cast<double>(state.range(0)));
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!track) {
      state.SkipWithError(track.error().c_str());
      return;
    }
    model_total += model;
  }
  state.counters["model_s"] = benchmark::Counter(model_total, benchmark::Counter::kAvgIterations);
  state.counters["outside_pct"] = total > 0 ? 100.0 * (total - model_total) / total : 0;
}
BENCHMARK(Reframe)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void Erase(benchmark::State& state) {
  const fs::path root = bench_root() / "erase";
  const fs::path video = root / "src1080.mp4";
  fs::create_directories(root);
  const std::string secs = test::num(static_cast<double>(state.range(0)) + 2);
  if (!fs::exists(video) &&
      !test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=" + secs, "-f", "lavfi", "-i",
                         "sine=duration=" + secs, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", media::ffmpeg_input(video)})) {
    state.SkipWithError("could not make the clip");
    return;
  }
  auto env = bench_env(root, "migan", "migan.onnx");
  const double span = static_cast<double>(state.range(0));
  clip_tools::erase::EraseRequest req{video.string(), 1.0, 1.0 + span, (root / "erased.mp4").string(), {0.4, 0.4, 0.2, 0.2}};
  clip_tools::erase::EraseTimes times;
  double total = 0, bare = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = clip_tools::erase::erase_clip(env, req, &times);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    const auto b0 = Clock::now();
    test::run_ffmpeg({"-ss", "1.000", "-i", media::ffmpeg_input(video), "-t", test::num(span), "-c:v", "libx264",
                      "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                      media::ffmpeg_input(root / "bare.mp4")});
    bare += std::chrono::duration<double>(Clock::now() - b0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["model_s"] = times.model / n;
  state.counters["bare_s"] = bare / n;
  state.counters["ratio"] = total / (times.model + bare);
  state.counters["extract_s"] = times.extract / n;
  state.counters["decode_s"] = times.decode / n;
  state.counters["write_s"] = times.write / n;
  state.counters["encode_s"] = times.encode / n;
}
BENCHMARK(Erase)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
