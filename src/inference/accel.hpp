// The inference runtime: loading ONNX Runtime once per process, the exit handler that skips
// its slow teardown, the compute device chosen by a timed probe, and the sessions of the
// image–text model on that device with a CPU fallback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "inference/ort.hpp"
#include "util/result.hpp"

namespace tolvane::inference::accel {

namespace fs = std::filesystem;

// The runtime library's file name, in the resource folder "onnxruntime".
inline constexpr const char* kOrtLibraryName = "libonnxruntime.so.1";

// The library to load: "onnxruntime/" + the library beside the executable when it exists,
// otherwise the same place in the build folder (whether or not it exists).
fs::path onnx_runtime_candidate(const fs::path& executable_dir, const fs::path& build_dir);

// Loads ONNX Runtime once per process (later calls succeed at once; after a failure the next
// call tries again). Sets ORT_DYLIB_PATH to the library when the candidate exists; otherwise
// the bare library name is left to the dynamic loader.
Status ensure_onnx_runtime();
// The same with a chosen candidate.
Status load_onnx_runtime(const fs::path& candidate);

// Registers, once per process, an exit handler that flushes the logs and standard streams and
// ends the process at once with the exit status it was leaving with, so that the runtime's
// teardown and static destruction do not run. Every model loader calls it once its sessions
// exist.
void install_fast_exit();

// A family of accelerated devices that sessions can run on besides ONNX Runtime's CPU
// provider (on another platform, for instance DirectML with its adapters). The build here has
// none: `platform_accelerators` is empty and every session runs on the CPU.
class Accelerator {
 public:
  virtual ~Accelerator() = default;
  // Shown as name + " adapter " + index.
  virtual std::string name() const = 0;
  // Makes `options` run on `adapter`: appends the execution provider with the settings it
  // needs. An error makes that attempt fail.
  virtual Status configure(inference::ort::SessionOptions& options, std::uint32_t adapter) const = 0;
  // Adapters 0, 1, … below this are probed until the first that fails.
  virtual std::uint32_t max_adapters() const { return 4; }
};

std::span<const Accelerator* const> platform_accelerators();

// The device on which accelerated sessions run.
struct ComputeDevice {
  const Accelerator* accelerator = nullptr;  // none: the CPU
  std::uint32_t adapter = 0;                 // 0 for the CPU
  double probe_ms = 0;                       // one probe run; 0 when the CPU probe failed
  bool is_cpu() const { return accelerator == nullptr; }
  // "CPU", or the accelerator's name + " adapter " + index.
  std::string display_name() const;
};

// The process-wide device, probed by the first caller (others wait for that probe). Needs a
// loaded runtime (`ensure_onnx_runtime`).
ComputeDevice compute_device();

// Times the CPU, then each accelerator's adapters, and answers the fastest (see
// `choose_device`). Probe failures are logged, never answered.
ComputeDevice probe_compute_device(std::span<const Accelerator* const> accelerators);

// One successful adapter probe.
struct AdapterTime {
  const Accelerator* accelerator;
  std::uint32_t adapter;
  double ms;
};

// The CPU unless an adapter is strictly faster; an adapter's time counts only when positive,
// and any such time beats a failed CPU probe (time 0). Ties keep the earlier candidate.
ComputeDevice choose_device(double cpu_ms, std::span<const AdapterTime> adapters);

// Milliseconds of one run of the built-in probe model on the CPU (`accelerator` none) or on an
// accelerator's adapter: 2 warm-up runs, then the mean of 8 timed runs.
Result<double> probe_run_ms(const Accelerator* accelerator, std::uint32_t adapter);

// The built-in probe model: "pixel_values" float [1, 3, 224, 224] -> "y" float [1, 64, 1, 1],
// 14.840857 GFLOP per run.
std::span<const unsigned char> compute_probe_model();
inline constexpr double kComputeProbeGflop = 14.840857;

struct SessionContext {
  ComputeDevice device;
  fs::path model_dir;
  // Runs come one at a time now and then (a search's text), not back to back: the runtime's
  // threads stop spinning as soon as a run returns instead of waiting for the next one.
  bool occasional_runs = false;
};

// A session of `file_name` in the context's model folder on the compute device; when that
// fails (or TOLVANE_DEMO is set, which turns acceleration off) it is logged and the CPU is
// tried, whose outcome is the answer.
Result<inference::ort::Session> build_session(const SessionContext& context, const std::string& file_name);

// One attempt: optimisation level 3, 4 intra-op threads, and the device's provider when
// `accelerated` and the device is not the CPU.
Result<inference::ort::Session> make_session(const SessionContext& context, const std::string& file_name, bool accelerated);

}  // namespace tolvane::inference::accel
