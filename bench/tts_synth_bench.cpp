// Narration synthesis with the generated turbo and multilingual sets (build/fixtures): one
// synthesis task for a 200-character text and a 5-second reference voice, and the whole command
// `tts_generate` (engine from the cache, reference conversion by ffmpeg, synthesis, WAV file) for
// a new 200-character text in the preset voice "aria" each time. The fixture language
// models append every fed position to their 48 (turbo) or 60 (multilingual) half-precision
// caches like the real ones, so their runs carry the cost of the growing caches. Counters:
// onnx_s, the seconds inside session runs, and outside_pct, the rest of the task's time as a
// share of it (target: at most 5 %).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <future>

#include "../tests/helpers/model_catalogue.hpp"
#include "build_config.hpp"
#include "tts/engine.hpp"
#include "tts/generate.hpp"
#include "tts/synth.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

void run_synthesis(benchmark::State& state, const char* id, const std::string& text) {
  tts::TtsEngineCache cache;
  // Only the chosen set is visible: a folder holding just its link.
  const fs::path root = fs::temp_directory_path() / ("tolvane-tts-bench-" + std::string(id));
  fs::create_directories(root / "models");
  std::error_code ec;
  fs::create_directory_symlink(fs::path(build::kBuildDir) / "fixtures" / id, root / "models" / id, ec);
  auto engine = cache.load({root, {}, tolvane::test::catalogue_sized_like(root / "models")});
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  const std::vector<float> reference(5 * 24000, 0.05f);
  double onnx = 0, total = 0;
  for (auto _ : state) {
    const auto run0 = tts::tts_session_run_time();
    const auto t0 = std::chrono::steady_clock::now();
    auto wave = tts::tts_synthesis_task(*engine, text, reference, (*engine)->multilingual);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    onnx += std::chrono::duration<double>(tts::tts_session_run_time() - run0).count();
    if (!wave) {
      state.SkipWithError(wave.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(wave->data());
  }
  state.counters["onnx_s"] = onnx / static_cast<double>(state.iterations());
  state.counters["outside_pct"] = total > 0 ? 100.0 * (total - onnx) / total : 0;
  fs::remove_all(root, ec);
}

const std::string kText200 = [] {
  std::string s;
  const std::string sentence = "The tide came in slowly over the dark sand while we walked. ";
  while (s.size() < 200) s += sentence;
  return s.substr(0, 200);
}();

void BM_SynthesisTurbo200(benchmark::State& state) { run_synthesis(state, "chatterbox-turbo", kText200); }
BENCHMARK(BM_SynthesisTurbo200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SynthesisMultilingual200(benchmark::State& state) {
  run_synthesis(state, "chatterbox-multilingual", "[en]" + kText200);
}
BENCHMARK(BM_SynthesisMultilingual200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NarrationTurbo200(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "tolvane-tts-bench-command";
  fs::create_directories(root / "data" / "models");
  std::error_code ec;
  fs::create_directory_symlink(fs::path(build::kBuildDir) / "fixtures" / "chatterbox-turbo",
                               root / "data" / "models" / "chatterbox-turbo", ec);
  tts::TtsEngineCache cache;
  tts::NarrationContext ctx{tts::VoiceContext::with_dirs(platform::AppDirs::rooted(root), fs::path(build::kBuildDir)),
                            {root / "data", {}, tolvane::test::catalogue_sized_like(root / "data" / "models")}, &cache};
  auto run = [&](std::string text) {
    std::promise<Result<tts::TtsGenerateResult>> done;
    auto answer = done.get_future();
    platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
      auto generation = tts::tts_generate(ctx, {text, "aria", std::nullopt});
      done.set_value(co_await std::move(generation));
    });
    return answer.get();
  };
  if (auto warm = run("warm up"); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  double onnx = 0, total = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string number = std::to_string(round++);
    const std::string text = number + kText200.substr(0, 199 - number.size()) + ".";
    const auto run0 = tts::tts_session_run_time();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(text);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    onnx += std::chrono::duration<double>(tts::tts_session_run_time() - run0).count();
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  state.counters["onnx_s"] = onnx / static_cast<double>(state.iterations());
  state.counters["outside_pct"] = total > 0 ? 100.0 * (total - onnx) / total : 0;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_NarrationTurbo200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
