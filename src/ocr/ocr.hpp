// On-screen text: the `ocr` table's row cache and deletion for text search, and the
// text-recognition pass that reads every indexed frame without an up-to-date row, with
// "ocr-progress" events and the model's download at start-up when it is missing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "captions/captions.hpp"
#include "ocr/engine.hpp"
#include "index/passes.hpp"
#include "inference/models.hpp"

namespace tolvane::ocr {

inline constexpr const char* kOcrModelId = "ocr-ppocrv6-tiny";
// Frames are read and their rows appended 32 at a time, and at the latest once the flush
// interval has passed since the last append.
inline constexpr std::size_t kOcrBatch = 32;
// Lines of one frame are joined with a middle dot between spaces.
inline constexpr std::string_view kLineSeparator = " \xC2\xB7 ";

Result<captions::TextRows> query_ocr_rows(const platform::AppDirs& dirs, settings::AppState& state);
void clear_ocr_rows_cache(settings::AppState& state);
// The same as captions::delete_caption_rows for the `ocr` table and its row cache.
Status delete_ocr_rows(platform::vecdb::Connection& conn, settings::AppState& state, std::string_view predicate);

// det.onnx and rec.onnx of the model, or nothing when either is missing.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> ocr_model_files(
    const inference::models::ModelLocations& where);

// The frame's text: its lines joined with " · ", empty when nothing was read, the image cannot
// be decoded or reading it failed (both logged). Nothing when the thumbnail file is missing:
// the frame gets no row and is read again by a later run.
std::optional<std::string> recognize_frame_text(OcrEngine& engine, const captions::PendingFrame& frame);

using EmitEvent = std::function<void(std::string_view name, std::string_view json)>;

struct OcrPassEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  settings::AppState* state = nullptr;
  inference::models::ModelLocations models = inference::models::ModelLocations::system();
  EmitEvent emit;  // may be null
  // Runs the pass's task; inference is long synchronous work, so it belongs on the blocking pool.
  index::Spawn spawn;
  std::function<Status()> ensure_runtime;  // null: inference::accel::ensure_onnx_runtime
  // Downloads the model (and starts the pass after a success); used by the start-up rule.
  std::function<Status()> download_model;
  // Seconds after which the frames read since the last append are appended.
  double flush_seconds = index::kFlushSeconds;
};

// One run on the calling thread.
Status ocr_run(const OcrPassEnv& env);

index::PassFlags& ocr_pass_flags();
bool start_ocr_pass(std::shared_ptr<const OcrPassEnv> env, index::PassFlags& flags = ocr::ocr_pass_flags());

// At start-up: the pass when the model is there, else one download attempt on a task of its
// own (a failure is one Warn line; the next start tries again).
void start_ocr_at_startup(std::shared_ptr<const OcrPassEnv> env, index::PassFlags& flags = ocr::ocr_pass_flags());

// Keeps `env` for the functions below and registers the pass as "ocr" with analysis_passes().
void register_ocr_pass(std::shared_ptr<const OcrPassEnv> env);
bool start_ocr_pass();
void start_ocr_at_startup();

}  // namespace tolvane::ocr
