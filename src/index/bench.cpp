/*
 * Measures how long one frame embedding takes on this machine and turns that time into estimated
 * speeds and a recommended model. benchmark_machine gathers the inputs through the helpers that
 * query the system, hands them to bench_report, which derives every figure and looks up which
 * models are available, and has bench_report_json copy the result into JSON. A zero frame time
 * means unknown and passes through as zero speeds rather than as an error.
 */
#include "index/bench.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "index/embedder.hpp"
#include "inference/models.hpp"

namespace tolvane::index {

namespace {

// speed_factor is a multiple of the measured frame rate: 1.0 means the model runs at exactly that
// rate.
struct BenchModel {
  const char* id;
  const char* name;
  const char* tier;
  double gflops;
  double speed_factor;  // 0: 20 / gflops
  double map;
  double top1;
  double min_tflops;
  std::uint32_t params_m;
  std::uint32_t dim;
  std::uint32_t download_mb;
  bool installed;
};

// bench_report compares these ids with its recommendation and passes them to find_model, so an id
// changed here must change there too.
constexpr BenchModel kBenchModels[] = {
    {"mobileclip-s2", "MobileCLIP-S2", "Lite", 4.0, 0.7, 0.503, 0.579, 0.0, 99, 512, 405, false},
    {"siglip-b16", "SigLIP-B/16", "Balanced", 20.0, 1.0, 0.524, 0.79, 0.06, 203, 768, 815, true},
    {"siglip-so400m", "SigLIP-SO400M", "Pro", 233.0, 0, 0.0, 0.0, 3.0, 878, 1152, 3500, false},
};

// The reference cost of one frame, in GFLOP.
constexpr double kFrameGflop = 20.0;

double round_to(double v, double scale) { return std::round(v * scale) / scale; }

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Text of white space alone ends here, so the search from the back always finds a character.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

BenchReport bench_report(const BenchInputs& in) {
  BenchReport r;
  double frame_ms = in.frame_ms;
  std::string cpu = trim(in.cpu_brand);
  std::uint32_t cores = in.cores;
  double ram_gib = static_cast<double>(in.ram_bytes) / 1073741824.0;
  // GFLOP per second over 1000 gives TFLOPS: a 40 ms frame yields 20 / 0.04 / 1000 = 0.5.
  double eff = frame_ms > 0 ? kFrameGflop / (frame_ms / 1000.0) / 1000.0 : 0.0;
  // The override comes before the frame rate is derived, so all estimates follow the fixed values;
  // the device and model availability still come from the real machine.
  if (in.demo) {
    cpu = "Apple M2";
    cores = 8;
    ram_gib = 16.0;
    frame_ms = 66.7;
    eff = 0.2998500749625187;
  }
  const double fps = frame_ms > 0 ? 1000.0 / frame_ms : 0.0;

  r.cpu = cpu.empty() ? "未知 CPU" : cpu;
  r.cores = cores;
  r.ram_gb = round_to(ram_gib, 10);
  r.frame_ms = round_to(frame_ms, 10);
  r.eff_tflops = round_to(eff, 1000);
  r.device = in.gpu ? "gpu" : "cpu";
  // The 0.06 limit admits frames of up to about 333 ms (20 / 333 = 0.06); the tiny addend absorbs
  // floating-point error at the boundary. The last test asks that 1800 frames take at most 30
  // minutes.
  const bool balanced = eff + 1e-9 >= 0.06 && fps > 0 && 1800.0 / fps / 60.0 <= 30.0;
  r.recommended_model = balanced ? "siglip-b16" : "mobileclip-s2";
  // Stands unless the loop finds the recommended id in the table.
  r.machine_tier = "Lite";
  for (const BenchModel& m : kBenchModels) {
    if (r.recommended_model == m.id) r.machine_tier = m.tier;
    BenchModelRow row;
    row.id = m.id;
    row.name = m.name;
    row.tier = m.tier;
    row.params_m = m.params_m;
    row.dim = m.dim;
    row.gflops = m.gflops;
    row.map = m.map;
    row.top1 = m.top1;
    // With 66.7 ms per frame the rate is 14.99; the 233 GFLOP model has no factor and gets 20 /
    // 233 of it, 1.287. The minutes use this unrounded speed: 1800 / 1.287 / 60 gives 23.3, where
    // the rounded 1.3 would give 23.1.
    const double speed = (m.speed_factor > 0 ? m.speed_factor : kFrameGflop / m.gflops) * fps;
    row.est_fps = round_to(speed, 10);
    row.est_min_per_hour = speed > 0 ? round_to(1800.0 / speed / 60.0, 10) : 0.0;
    row.download_mb = m.download_mb;
    row.min_tflops = m.min_tflops;
    row.available = inference::models::find_model(m.id) != nullptr;
    // A minimum of 0 passes even when the frame time is unknown, so such a model depends on
    // availability alone.
    row.enabled = eff + 1e-9 >= m.min_tflops && row.available;
    row.installed = m.installed;
    r.models.push_back(std::move(row));
  }
  return r;
}

util::ordered_json bench_report_json(const BenchReport& r) {
  util::ordered_json models = util::ordered_json::array();
  for (const BenchModelRow& m : r.models) {
    util::ordered_json row;
    row["id"] = m.id;
    row["name"] = m.name;
    row["tier"] = m.tier;
    row["params_m"] = m.params_m;
    row["dim"] = m.dim;
    row["gflops"] = m.gflops;
    row["quality"] = m.quality;
    row["map"] = m.map;
    row["top1"] = m.top1;
    row["est_fps"] = m.est_fps;
    row["est_min_per_hour"] = m.est_min_per_hour;
    row["download_mb"] = m.download_mb;
    row["min_tflops"] = m.min_tflops;
    row["enabled"] = m.enabled;
    row["available"] = m.available;
    row["installed"] = m.installed;
    models.push_back(std::move(row));
  }
  util::ordered_json j;
  j["cpu"] = r.cpu;
  j["cores"] = r.cores;
  j["ram_gb"] = r.ram_gb;
  j["frame_ms"] = r.frame_ms;
  j["eff_tflops"] = r.eff_tflops;
  j["device"] = r.device;
  j["machine_tier"] = r.machine_tier;
  j["recommended_model"] = r.recommended_model;
  j["models"] = std::move(models);
  return j;
}

std::string cpu_brand() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    // The first entry is enough. The blank after the colon stays in the result, and bench_report
    // trims it.
    if (colon != std::string::npos) return line.substr(colon + 1);
  }
  return "";
}

std::uint32_t logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

std::uint64_t total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts blocks of mem_unit bytes; widening first keeps the product in 64 bits.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

double measure_frame_ms(const model::ModelApp& app, settings::AppState& state) {
  if (auto embedder = model::load_embedder(app, model::embedder_slot(state))) {
    const std::size_t s = (*embedder)->config.image_size;
    // Sized to the 3 x s x s values that embed_pixels demands for one image.
    const std::vector<float> zeros(3 * s * s, 0.0f);
    // Timed only: a model that fails to run fails the indexing pass that uses it.
    (void)embedder::embed_pixels(**embedder, zeros);
    const auto start = std::chrono::steady_clock::now();
    // The untimed run above keeps first-run costs out of the average; 0.125 below is one eighth,
    // for the eight runs.
    for (int i = 0; i < 8; ++i) (void)embedder::embed_pixels(**embedder, zeros);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() * 1000.0 * 0.125;
  }
  auto log = util::applog::logger(util::log_target::kSettingsBench);
  Status runtime = inference::accel::ensure_onnx_runtime();
  if (!runtime) {
    log->warn("built-in compute probe failed: {}", runtime.error());
    return 0;
  }
  const double probe_ms = inference::accel::compute_device().probe_ms;
  // Scales the probe's time by the ratio of the frame's cost to the probe's, assuming equal
  // throughput.
  if (probe_ms > 0) return probe_ms * kFrameGflop / inference::accel::kComputeProbeGflop;
  log->warn("built-in compute probe failed: probe failed on every device");
  return 0;
}

Result<std::string> benchmark_machine(settings::AppState& state, const model::ModelApp& app) {
  BenchInputs in;
  in.frame_ms = measure_frame_ms(app, state);
  // The device is queried only once the runtime has loaded.
  in.gpu = inference::accel::ensure_onnx_runtime() && !inference::accel::compute_device().is_cpu();
  in.cpu_brand = cpu_brand();
  in.cores = logical_processors();
  in.ram_bytes = total_memory_bytes();
  // Only the presence of the variable counts: an empty value or "0" also turns the demonstration
  // on.
  in.demo = std::getenv("TOLVANE_DEMO") != nullptr;
  try {
    return util::dump_compact(bench_report_json(bench_report(in)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tolvane::index
