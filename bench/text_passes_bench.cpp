// The frame-text passes against what they wrap.
//
//   OcrPassVsBareLoop   the text-recognition pass over 500 frames (TOLVANE_BENCH_OCR_FRAMES) (listing, batches of 32, row
//                       writes, events) against a bare loop of the same two ONNX sessions on the
//                       same frame files (decode + run_ocr); real detection and recognition
//                       weights (build/fixtures/ocr-real). Counters: frames/s of each, ratio.
//   OcrWorstCaseFrame   run_ocr on one frame of the largest size read (3840 × 2160) full of lines
//                       of words, and on long thin banners of fewer pixels (8000 × 200,
//                       20000 × 200, 60000 × 50: lines of words across their whole width;
//                       1 × 100000: stripes), rendered under <build>/bench-data/ocr-worst on
//                       first use; real weights. Counters: the frame's and the detection input's
//                       pixels, seconds, lines and words read, the words drawn whole and those
//                       of them read right (each counted as often as it was drawn), and the
//                       process's peak memory (MiB) after the frame. Cases run from the smallest
//                       detection input up; for each case's own peak run one per process
//                       (--benchmark_filter=OcrWorstCaseFrame/N/).
//   CaptionClientOverhead  the captions pass over 2000 frames with a child that answers at once
//                       (test-helpers/tolvane_test_caption_echo) against that child fed the same
//                       paths directly; the difference per frame is the client's cost.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A frame of w × h for the worst case: lines of words 28 pixels high across its whole width (or
// dark stripes when it is too narrow for letters), by PIL, and beside it (".txt") the words drawn
// whole. Made once; nothing when it fails.
std::optional<fs::path> worst_case_frame(std::uint32_t w, std::uint32_t h) {
  const fs::path dir = kBuild / "bench-data" / "ocr-worst";
  const fs::path file = dir / (std::to_string(w) + "x" + std::to_string(h) + ".png");
  std::error_code ec;
  if (fs::exists(file, ec) && fs::exists(fs::path(file) += ".txt", ec)) return file;
  fs::create_directories(dir, ec);
  platform::ProcessOptions o;
  o.argv = {"/usr/bin/python3", "-c", R"(import os, sys
from PIL import Image, ImageDraw, ImageFont
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
im = Image.new("RGB", (w, h), "white")
d = ImageDraw.Draw(im)
drawn = []
if min(w, h) < 40:
    for y in range(0, h, 40):
        d.rectangle([0, y + 8, w - 1, y + 31], fill=(20, 20, 20))
else:
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 28)
    words = "the quick brown fox jumps over the lazy dog near Station Road".split()
    y, i = (h - 28) // 2 if h < 72 else 4, 0
    while y + 28 < h:
        x = 4
        while x < w - 10:
            t = words[i % len(words)] + " "
            i += 1
            d.text((x, y), t, font=font, fill="black")
            if x + d.textlength(t.strip(), font=font) <= w:
                drawn.append(t.strip())
            x += int(d.textlength(t, font=font))
        y += 44
with open(out + ".txt", "w", encoding="utf-8") as f:
    f.write(" ".join(drawn))
im.save(out + ".tmp.png")
os.replace(out + ".tmp.png", out)
)", std::to_string(w), std::to_string(h), file.string()};
  auto r = platform::run_process(o);
  if (!r || r->exit_code != 0) return std::nullopt;
  return file;
}

void BM_OcrWorstCaseFrame(benchmark::State& state) {
  static const std::pair<std::uint32_t, std::uint32_t> kSizes[] = {
      {1, 100000}, {8000, 200}, {60000, 50}, {20000, 200}, {3840, 2160}};
  const auto [w, h] = kSizes[state.range(0)];
  if (Status s = inference::accel::ensure_onnx_runtime(); !s) return state.SkipWithError(s.error().c_str());
  const fs::path real = kBuild / "fixtures" / "ocr-real";
  auto engine = ocr::load_ocr_engine(real / "det.onnx", real / "rec.onnx");
  if (!engine) return state.SkipWithError(engine.error().c_str());
  const auto file = worst_case_frame(w, h);
  if (!file) return state.SkipWithError("the frame could not be rendered (python3-pil, fonts-dejavu-core)");
  auto image = index::embedder::decode_rgb(*file);
  if (!image) return state.SkipWithError(image.error().c_str());
  // Each word of a text, with how often it occurs.
  const auto word_counts = [](std::string_view text, std::unordered_map<std::string, std::size_t>& counts) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t end = std::min(text.find(' ', i), text.size());
      if (end > i) {
        ++counts[std::string(text.substr(i, end - i))];
        ++n;
      }
      i = end + 1;
    }
    return n;
  };
  std::unordered_map<std::string, std::size_t> drawn;
  std::size_t drawn_n = 0;
  if (auto truth = util::read_file(fs::path(*file) += ".txt")) drawn_n = word_counts(*truth, drawn);
  double secs = 0;
  std::size_t lines = 0, words = 0, right = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = ocr::run_ocr(*engine, *image);
    secs += seconds_since(t0);
    if (!got) return state.SkipWithError(got.error().c_str());
    lines += got->size();
    std::unordered_map<std::string, std::size_t> read;
    for (const auto& line : *got) words += word_counts(line, read);
    for (const auto& [word, n] : read)
      if (const auto it = drawn.find(word); it != drawn.end()) right += std::min(n, it->second);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto [dw, dh] = ocr::detection_size(w, h);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["frame_pixels"] = static_cast<double>(w) * h;
  state.counters["detection_pixels"] = static_cast<double>(dw) * dh;
  state.counters["seconds"] = secs / runs;
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["lines"] = static_cast<double>(lines) / runs;
  state.counters["words"] = static_cast<double>(words) / runs;
  state.counters["words_drawn"] = static_cast<double>(drawn_n);
  state.counters["words_right"] = static_cast<double>(right) / runs;
}
BENCHMARK(BM_OcrWorstCaseFrame)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kSecond);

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
