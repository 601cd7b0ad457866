// The machine benchmark (command benchmark_machine): how fast this machine embeds a frame with
// the selected image–text model, the processor and memory, and which model suits it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/app_state.hpp"
#include "index/model.hpp"
#include "util/json.hpp"

namespace tolvane::index {

struct BenchModelRow {
  std::string id;
  std::string name;
  std::string tier;
  std::uint32_t params_m = 0;
  std::uint32_t dim = 0;
  double gflops = 0;
  std::string quality;
  double map = 0;
  double top1 = 0;
  double est_fps = 0;
  double est_min_per_hour = 0;
  std::uint32_t download_mb = 0;
  double min_tflops = 0;
  bool enabled = false;
  bool available = false;
  bool installed = false;
};

struct BenchReport {
  std::string cpu;
  std::uint32_t cores = 0;
  double ram_gb = 0;
  double frame_ms = 0;
  double eff_tflops = 0;
  std::string device;
  std::string machine_tier;
  std::string recommended_model;
  std::vector<BenchModelRow> models;
};

// What the benchmark measured or read from the system.
struct BenchInputs {
  std::string cpu_brand;        // untrimmed, as the system reports it
  std::uint32_t cores = 0;      // logical processors
  std::uint64_t ram_bytes = 0;  // total physical memory
  double frame_ms = 0;          // one frame embedding; 0: unknown
  bool gpu = false;             // the compute device is an accelerator
  bool demo = false;            // TOLVANE_DEMO: fixed demonstration values
};

// The report for those inputs (recommendation, per-model estimates, rounding).
BenchReport bench_report(const BenchInputs& in);
util::ordered_json bench_report_json(const BenchReport& r);

// The processor's brand, the logical processor count and the total memory of this machine.
std::string cpu_brand();
std::uint32_t logical_processors();
std::uint64_t total_memory_bytes();

// Milliseconds of one frame embedding with the selected model (loaded through the shared
// cache), or estimated from the compute probe when it cannot be loaded; 0 when neither works.
double measure_frame_ms(const model::ModelApp& app, settings::AppState& state);

// Command benchmark_machine: the report as compact JSON.
Result<std::string> benchmark_machine(settings::AppState& state,
                                      const model::ModelApp& app = model::ModelApp::system());

}  // namespace tolvane::index
