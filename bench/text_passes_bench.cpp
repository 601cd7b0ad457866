// The frame-text passes against what they wrap.
//
//   OcrPassVsBareLoop   the text-recognition pass over 500 frames (TOLVANE_BENCH_OCR_FRAMES) (listing, batches of 32, row
//                       writes, events) against a bare loop of the same two ONNX sessions on the
//                       same frame files (decode + run_ocr); real detection and recognition
//                       weights (build/fixtures/ocr-real). Counters: frames/s of each, ratio.
//   OcrWorstCaseFrame   run_ocr on one frame of the largest size read (3840 × 2160) and on long
//                       thin banners of the same or fewer pixels (20000 × 200, 60000 × 50,
//                       1 × 100000), striped like lines of text; real weights. Counters: the
//                       detection input's pixels, seconds, and the process's peak memory (MiB)
//                       after the frame (cases run from the smallest detection input up).
//   CaptionClientOverhead  the captions pass over 2000 frames with a child that answers at once
//                       (test-helpers/tolvane_test_caption_echo) against that child fed the same
//                       paths directly; the difference per frame is the client's cost.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/helpers/model_catalogue.hpp"
#include "inference/accel.hpp"
#include "build_config.hpp"
#include "index/embedder.hpp"
#include "captions/pass.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "ocr/ocr.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using Clock = std::chrono::steady_clock;

const fs::path kBuild = build::kBuildDir;

struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-text-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A library of `n` frames whose thumbnails cycle through `images`.
std::vector<fs::path> make_library(const fs::path& root, settings::AppState& state, const std::vector<fs::path>& images,
                                   int n) {
  const auto dirs = platform::AppDirs::rooted(root / "home");
  auto conn = *settings::connect_db(dirs, state);
  auto table = *conn->create_table("library", index::library_schema(2));
  fs::create_directories(root / "thumbs");
  std::vector<index::LibraryRow> rows;
  std::vector<fs::path> thumbs;
  for (int i = 0; i < n; ++i) {
    index::LibraryRow r;
    r.path = "/bench/v" + std::to_string(i / 10) + ".mp4";
    r.video_id = settings::path_id(r.path);
    r.name = fs::path(r.path).filename().string();
    r.kind = "clip";
    r.source_root = "/bench";
    r.t = i % 10;
    r.mtime = 1000;
    const fs::path thumb = root / "thumbs" / ("f" + std::to_string(i) + images[i % images.size()].extension().string());
    fs::copy_file(images[i % images.size()], thumb);
    r.thumb = thumb.string();
    r.vector = {0.5f, 0.5f};
    thumbs.push_back(thumb);
    rows.push_back(std::move(r));
  }
  (void)table.add(*index::build_library_batch(rows, 2));
  return thumbs;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_OcrPassVsBareLoop(benchmark::State& state) {
  // TOLVANE_BENCH_OCR_FRAMES lowers the count on a slow or busy machine.
  const char* frames_env = std::getenv("TOLVANE_BENCH_OCR_FRAMES");
  const int kFramesN = frames_env && std::atoi(frames_env) > 0 ? std::atoi(frames_env) : 500;
  if (Status s = inference::accel::ensure_onnx_runtime(); !s) return state.SkipWithError(s.error().c_str());
  const fs::path real = kBuild / "fixtures" / "ocr-real";
  std::vector<fs::path> images;
  for (const char* n : {"sizes.png", "rotated.png", "columns.png", "chinese.png", "blank.png"})
    images.push_back(real / "frames" / n);
  double pass_s = 0, bare_s = 0;
  for (auto _ : state) {
    TempRoot root;
    settings::AppState app_state;
    const auto thumbs = make_library(root.path, app_state, images, kFramesN);
    const fs::path models = root.path / "home" / "data" / "models" / ocr::kOcrModelId;
    fs::create_directories(models);
    fs::copy_file(real / "det.onnx", models / "det.onnx");
    fs::copy_file(real / "rec.onnx", models / "rec.onnx");

    auto engine = ocr::load_ocr_engine(real / "det.onnx", real / "rec.onnx");
    if (!engine) return state.SkipWithError(engine.error().c_str());
    auto t0 = Clock::now();
    std::size_t lines = 0;
    for (const auto& thumb : thumbs) {
      auto image = index::embedder::decode_rgb(thumb);
      if (image) lines += ocr::run_ocr(*engine, *image).value_or(std::vector<std::string>{}).size();
    }
    bare_s += seconds_since(t0);
    benchmark::DoNotOptimize(lines);

    ocr::OcrPassEnv env;
    env.dirs = platform::AppDirs::rooted(root.path / "home");
    env.state = &app_state;
    env.models = {root.path / "home" / "data", root.path / "no-project", tolvane::test::catalogue_sized_like(root.path / "home" / "data" / "models")};
    t0 = Clock::now();
    if (Status s = ocr::ocr_run(env); !s) return state.SkipWithError(s.error().c_str());
    pass_s += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations()) * kFramesN;
  state.counters["pass_fps"] = n / pass_s;
  state.counters["bare_fps"] = n / bare_s;
  state.counters["pass_over_bare"] = pass_s / bare_s;
}
BENCHMARK(BM_OcrPassVsBareLoop)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OcrWorstCaseFrame(benchmark::State& state) {
  static const std::pair<std::uint32_t, std::uint32_t> kSizes[] = {{1, 100000}, {20000, 200}, {60000, 50}, {3840, 2160}};
  const auto [w, h] = kSizes[state.range(0)];
  if (Status s = inference::accel::ensure_onnx_runtime(); !s) return state.SkipWithError(s.error().c_str());
  const fs::path real = kBuild / "fixtures" / "ocr-real";
  auto engine = ocr::load_ocr_engine(real / "det.onnx", real / "rec.onnx");
  if (!engine) return state.SkipWithError(engine.error().c_str());
  index::embedder::RgbImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(static_cast<std::size_t>(w) * h * 3, 255);
  // Dark dashes 24 high and 3 to 9 wide every 12 pixels across the frame, like lines of text.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (y % 40 >= 8 && y % 40 < 32 && x % 12 < 3 + (x / 12) % 7)
        for (int c = 0; c < 3; ++c) image.pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] = 20;
  double secs = 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = ocr::run_ocr(*engine, image);
    secs += seconds_since(t0);
    if (!got) return state.SkipWithError(got.error().c_str());
    lines += got->size();
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto [dw, dh] = ocr::detection_size(w, h);
  state.counters["detection_pixels"] = static_cast<double>(dw) * dh;
  state.counters["seconds"] = secs / static_cast<double>(state.iterations());
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["lines"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OcrWorstCaseFrame)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CaptionClientOverhead(benchmark::State& state) {
  constexpr int kFramesN = 2000;
  const std::string echo = (kBuild / "test-helpers" / "tolvane_test_caption_echo").string();
  const fs::path gguf = kBuild / "caption-fixtures";
  double pass_s = 0, direct_s = 0;
  for (auto _ : state) {
    TempRoot root;
    settings::AppState app_state;
    const fs::path image = root.path / "frame.ppm";
    (void)util::write_file(image, "P6\n1 1\n255\n\x10\x20\x30");
    const auto thumbs = make_library(root.path, app_state, {image}, kFramesN);
    const fs::path models = root.path / "home" / "data" / "models" / captions::kCaptionModelId;
    fs::create_directories(models);
    (void)util::write_file(models / "model.gguf", "unused by the echo child");
    (void)util::write_file(models / "mmproj.gguf", "unused by the echo child");

    platform::ProcessOptions direct;
    direct.argv = {echo};
    std::string input;
    for (const auto& t : thumbs) input += t.string() + "\n";
    direct.stdin_data = input;
    auto t0 = Clock::now();
    auto out = platform::run_process(direct);
    direct_s += seconds_since(t0);
    if (!out) return state.SkipWithError(out.error().c_str());

    captions::CaptionsPassEnv env;
    env.dirs = platform::AppDirs::rooted(root.path / "home");
    env.state = &app_state;
    env.models = {root.path / "home" / "data", root.path / "no-project", tolvane::test::catalogue_sized_like(root.path / "home" / "data" / "models")};
    env.program = echo;
    t0 = Clock::now();
    if (Status s = captions::captions_run(env); !s) return state.SkipWithError(s.error().c_str());
    pass_s += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations()) * kFramesN;
  state.counters["pass_ms_per_frame"] = pass_s * 1000 / n;
  state.counters["child_ms_per_frame"] = direct_s * 1000 / n;
  state.counters["client_overhead_ms_per_frame"] = (pass_s - direct_s) * 1000 / n;
}
BENCHMARK(BM_CaptionClientOverhead)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
