// The faces pass: finds, embeds and groups the faces of every indexed frame that has no
// up-to-date row in the `faces` table, after removing the rows of frames that left the library
// or whose file changed. One task; a start request while it runs asks for one more run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/app_state.hpp"
#include "faces/embed.hpp"
#include "index/passes.hpp"
#include "media/media.hpp"
#include "inference/models.hpp"
#include "platform/dirs.hpp"
#include "util/result.hpp"

namespace tolvane::faces {

inline constexpr const char* kFaceModelId = "faces-yunet-sface";
inline constexpr std::size_t kFaceBatch = 8;

// yunet.onnx and sface.onnx of the model, or nothing when either is missing.
std::optional<std::pair<fs::path, fs::path>> face_model_files(const inference::models::ModelLocations& where);

// Where the face crops are kept: "faces" in the local data folder.
Result<fs::path> face_crops_folder(const platform::AppDirs& dirs);

// Payload of "face-progress": {"done":…,"total":…}.
std::string face_progress_json(std::uint64_t done, std::uint64_t total);

// Intra-op threads of each face session: half the processors, 2 to 8 (2 when unknown).
unsigned face_thread_count(unsigned logical);

using EmitEvent = std::function<void(std::string_view name, std::string_view json)>;

struct FacesPassEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  inference::models::ModelLocations locations = inference::models::ModelLocations::system();
  settings::AppState* state = nullptr;
  EmitEvent emit;              // may be null
  FrameImageMaker frame_image;  // null: make_frame_image with the default media tools
  index::Spawn spawn;                  // runs the pass's task (on the blocking pool)
  std::function<unsigned()> logical_processors;  // null: std::thread::hardware_concurrency()
  // Seconds spent in model runs, added up over the runs (measuring only; may be null).
  double* model_seconds = nullptr;
};

// One run. A failure leaves the rows of the batches appended before it.
Status faces_run(const FacesPassEnv& env);

index::PassFlags& faces_pass_flags();
// Starts the pass when both model files are there; a running pass only runs once more.
bool start_faces_pass(std::shared_ptr<const FacesPassEnv> env, index::PassFlags& flags = faces::faces_pass_flags());
// Keeps `env` for start_faces_pass() and registers the pass as "faces" with analysis_passes().
void register_faces_pass(std::shared_ptr<const FacesPassEnv> env);
bool start_faces_pass();

}  // namespace tolvane::faces
