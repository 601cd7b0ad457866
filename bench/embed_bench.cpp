// Frame and query embedding through the Embedder against a bare ONNX Runtime loop on the same
// preprocessed tensors and the same model (build/fixtures/bench: a convolution stack of about
// 3.8 GFLOP per 224 x 224 frame, near the lightest catalogue model, and a text model of about
// 1.1 GFLOP per query). Each iteration embeds 256 frames (569 x 320 JPEGs, the size of the
// indexing pass's frame images) one per run, as the CPU batch size gives.
//
//   Bare           session runs on ready tensors (the floor)
//   EmbedderTensor embed_pixels on the same tensors (session overhead: copy, lock, checks)
//   EmbedderFile   embed_image on the frame files (decode + resize + normalise + run)
//   Preprocess     image_to_tensor alone
//   QueryEmbed / QueryTokenize: embed_text of a search query and its tokenising alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../tests/helpers/model_catalogue.hpp"
#include "inference/accel.hpp"
#include "build_config.hpp"
#include "index/embedder.hpp"
#include "index/model.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

namespace fs = std::filesystem;
namespace ort = tolvane::inference::ort;
using namespace tolvane;

constexpr int kFrames = 256;
constexpr int kFrameWidth = 569;
constexpr int kFrameHeight = 320;
const std::string kQuery = "a red car parked by the sea at sunset";

struct Fixture {
  fs::path root;
  std::vector<fs::path> frames;
  std::vector<std::vector<float>> tensors;
  std::shared_ptr<const index::model::Embedder> embedder;
  std::unique_ptr<ort::Session> bare;
  std::string error;

  ~Fixture() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// 16 distinct frames (gradients with noise, so that JPEG decoding does real work), each used
// 16 times under its own name.
void write_frames(Fixture& f) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> px(kFrameWidth * kFrameHeight * 3);
  for (int k = 0; k < kFrames; ++k) {
    const fs::path path = f.root / ("frame_" + std::to_string(k) + ".jpg");
    if (k < 16) {
      for (int y = 0; y < kFrameHeight; ++y) {
        for (int x = 0; x < kFrameWidth; ++x) {
          std::uint8_t* p = &px[(y * kFrameWidth + x) * 3];
          p[0] = static_cast<std::uint8_t>((x * 255 / kFrameWidth + k * 16 + rng() % 24) & 0xFF);
          p[1] = static_cast<std::uint8_t>((y * 255 / kFrameHeight + rng() % 24) & 0xFF);
          p[2] = static_cast<std::uint8_t>(((x + y) / 4 + k * 8 + rng() % 24) & 0xFF);
        }
      }
      stbi_write_jpg(path.c_str(), kFrameWidth, kFrameHeight, 3, px.data(), 90);
    } else {
      fs::copy_file(f.root / ("frame_" + std::to_string(k % 16) + ".jpg"), path);
    }
    f.frames.push_back(path);
  }
}

void set_up(Fixture& f) {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-embed-bench-XXXXXX").string();
    f.root = ::mkdtemp(tmpl.data());
    // The bench model as the app data copy of the default model.
    const fs::path model = f.root / "app" / "data" / "models" / "siglip-b16";
    fs::create_directories(model);
    fs::copy(fs::path(build::kBuildDir) / "fixtures" / "bench", model, fs::copy_options::recursive);
    static index::model::EmbedderSlot slot;
    auto app = index::model::ModelApp::rooted(f.root / "app", "");
    app.locations.table = tolvane::test::catalogue_sized_like(model.parent_path());
    auto e = index::model::load_embedder(app, slot);
    if (!e) {
      f.error = e.error();
      return;
    }
    f.embedder = *e;
    // The model loader ends the process without static destructors: remove the frames at exit.
    static fs::path root_at_exit = f.root;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root_at_exit, ec);
    });
    // The same session set-up as the Embedder's (device, optimisation level, threads).
    auto bare = inference::accel::make_session({inference::accel::compute_device(), model}, "vision.onnx", true);
    if (!bare) {
      f.error = bare.error();
      return;
    }
    f.bare = std::make_unique<ort::Session>(std::move(*bare));
    write_frames(f);
    for (const fs::path& p : f.frames) f.tensors.push_back(*index::embedder::image_to_tensor(*f.embedder, p));
}

Fixture& fixture() {
  static Fixture f;
  static std::once_flag once;
  std::call_once(once, [] { set_up(f); });
  return f;
}

bool ready(benchmark::State& state) {
  if (!fixture().error.empty()) {
    state.SkipWithError(fixture().error.c_str());
    return false;
  }
  return true;
}

void frames_done(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * kFrames); }

void BM_Frames_Bare(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  const std::int64_t s = f.embedder->config.image_size;
  for (auto _ : state) {
    for (const auto& t : f.tensors) {
      auto input = ort::Value::tensor(std::vector<float>(t), {1, 3, s, s});
      auto out = f.bare->run({{"pixel_values", &*input}}, {"image_embeds"});
      auto values = (*out)[0].floats();
      std::vector<float> v(values->begin(), values->end());
      benchmark::DoNotOptimize(v.data());
    }
  }
  frames_done(state);
}

void BM_Frames_EmbedderTensor(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const auto& t : f.tensors) {
      auto v = index::embedder::embed_pixels(*f.embedder, t);
      benchmark::DoNotOptimize(v->data());
    }
  }
  frames_done(state);
}

void BM_Frames_EmbedderFile(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const auto& p : f.frames) {
      auto v = index::embedder::embed_image(*f.embedder, p);
      benchmark::DoNotOptimize(v->data());
    }
  }
  frames_done(state);
}

void BM_Frames_Preprocess(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const auto& p : f.frames) {
      auto t = index::embedder::image_to_tensor(*f.embedder, p);
      benchmark::DoNotOptimize(t->data());
    }
  }
  frames_done(state);
}

// The two halves of preprocessing, on the 16 distinct frames.
void BM_Frames_Decode(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  for (auto _ : state) {
    for (int k = 0; k < 16; ++k) {
      auto img = index::embedder::decode_rgb(f.frames[k]);
      benchmark::DoNotOptimize(img->pixels.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 16);
}

void BM_Frames_ResizeNormalise(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  std::vector<index::embedder::RgbImage> images;
  for (int k = 0; k < 16; ++k) images.push_back(*index::embedder::decode_rgb(f.frames[k]));
  for (auto _ : state) {
    for (const auto& img : images) {
      auto t = index::embedder::rgb_to_tensor(img, f.embedder->config);
      benchmark::DoNotOptimize(t.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 16);
}

void BM_QueryEmbed(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  for (auto _ : state) {
    auto v = index::embedder::embed_text(*f.embedder, kQuery);
    benchmark::DoNotOptimize(v->data());
  }
}

void BM_QueryTokenize(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  for (auto _ : state) {
    auto ids = index::embedder::text_input_ids(*f.embedder, kQuery);
    benchmark::DoNotOptimize(ids->data());
  }
}

BENCHMARK(BM_Frames_Bare)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Frames_EmbedderTensor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Frames_EmbedderFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Frames_Preprocess)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Frames_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Frames_ResizeNormalise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryEmbed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryTokenize)->Unit(benchmark::kMicrosecond);

}  // namespace
