// The captions pass: gives every indexed frame without an up-to-date row one caption from the
// `tolvane-caption` program and stores it in the `captions` table, with "caption-progress"
// events; when its task ends it starts the text-vector pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/app_state.hpp"
#include "captions/sidecar.hpp"
#include "index/passes.hpp"
#include "inference/models.hpp"
#include "platform/dirs.hpp"
#include "util/result.hpp"

namespace tolvane::captions {

// Sends a named event with a JSON payload to every window; failures are ignored.
using EmitEvent = std::function<void(std::string_view name, std::string_view json)>;

// {"done":…,"total":…}, compact, keys in this order.
std::string progress_json(std::uint64_t done, std::uint64_t total);

// Rows are appended 32 at a time, and at the latest once the flush interval has passed since the
// last append.
inline constexpr std::size_t kCaptionBatch = 32;

struct CaptionsPassEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  settings::AppState* state = nullptr;
  inference::models::ModelLocations models = inference::models::ModelLocations::system();
  std::string program = "tolvane-caption";
  EmitEvent emit;                       // may be null
  std::function<void()> start_textvec;  // after every end of the task; may be null
  // Runs the pass's task; it waits on the child, so it belongs on the blocking pool.
  index::Spawn spawn;
  std::function<unsigned()> logical_processors;  // null: std::thread::hardware_concurrency()
  std::chrono::milliseconds answer_timeout = kAnswerTimeout;
  std::chrono::milliseconds load_timeout = kLoadTimeout;
  // Seconds after which the captions answered since the last append are appended.
  double flush_seconds = index::kFlushSeconds;
};

// One run: lists the frames without a caption, captions them through one child, writes the
// rows in batches (at least every flush_seconds). Runs on the calling thread.
Status captions_run(const CaptionsPassEnv& env);

index::PassFlags& captions_pass_flags();

// Starts the pass when both model files exist: spawns its task, or asks the running task for
// one more run. Returns whether a task was started.
bool start_captions_pass(std::shared_ptr<const CaptionsPassEnv> env, index::PassFlags& flags = captions::captions_pass_flags());

// Keeps `env` for start_captions_pass() and registers the pass as "captions" with
// analysis_passes().
void register_captions_pass(std::shared_ptr<const CaptionsPassEnv> env);
// start_captions_pass with the registered environment; false when none was registered.
bool start_captions_pass();

}  // namespace tolvane::captions
