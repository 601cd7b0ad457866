// The worker of the faces pass: for each frame of a batch it makes the frame image, finds and
// aligns the faces, embeds them with the SFace recogniser and saves a 128 × 128 crop of each;
// then it assigns all faces of the batch to persons under the registry lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inference/ort.hpp"
#include "settings/app_state.hpp"
#include "faces/assign.hpp"
#include "faces/detect.hpp"
#include "faces/table.hpp"
#include "media/media.hpp"
#include "platform/dirs.hpp"
#include "util/result.hpp"

namespace tolvane::faces {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kFrameImageHeight = 720;
inline constexpr std::uint32_t kCropSide = 128;

// The detector's and the recogniser's sessions of one run, with the time spent in their runs.
struct FaceModels {
  inference::ort::Session detector;
  inference::ort::Session recogniser;
  double run_seconds = 0;
  // The recogniser's input, made once over `recogniser_data`, and the aligned faces of a batch:
  // memory kept from one face and one batch to the next (a deque: tasks hold its elements while
  // it grows).
  inference::ort::Value recogniser_input;
  float* recogniser_data = nullptr;
  std::deque<std::vector<float>> aligned;
};

// Both sessions on the CPU with optimisation level 3 and `threads` intra-op threads; the first
// failure is the answer.
Result<FaceModels> load_face_models(const fs::path& detector, const fs::path& recogniser, int threads);

// The unit-length face vector of an aligned face ("data" [1, 3, 112, 112], planes red, green,
// blue, 0–255 → "fc1", 128 values). An error when the recogniser cannot run or answers another
// number of values (a model that does not fit); nothing when its values are not finite.
Result<std::optional<std::vector<float>>> embed_face(FaceModels& models, const std::vector<float>& aligned);

// The crop square of a face: 1.6 × the box's longer side (at most the image's shorter side),
// centred on the box and pushed inside the image.
struct CropRect {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};
CropRect crop_rect(std::uint32_t image_w, std::uint32_t image_h, const FaceDetection& face);

// The crop file's name: frame id, frame milliseconds, face number and the file's modification
// time in milliseconds, so a changed file never writes over (or is shown with) an older crop.
std::string crop_file_name(const std::string& frame_id, std::int64_t frame_ms, unsigned face_no, double mtime);

// Writes the 128 × 128 crop (triangle filter) as JPEG, atomically. Nothing when it could not
// be written.
std::optional<std::string> save_face_crop(const RgbImage& image, const FaceDetection& face, const fs::path& file);

// t × 1000 truncated toward zero, saturating; NaN gives 0.
std::int64_t frame_millis(double t);

// Buffers passed from the preparing task to the model runs and back, so that their memory is
// kept (and not handed back to the system and faulted in again) from batch to batch.
template <class T>
class ReusePool {
 public:
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return std::nullopt;
    std::optional<T> v(std::move(free_.back()));
    free_.pop_back();
    return v;
  }
  void give_back(T v) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(v));
  }

 private:
  std::mutex mutex_;
  std::vector<T> free_;
};
using DetectorTensorPool = ReusePool<DetectorTensor>;
using FrameImagePool = ReusePool<RgbImage>;

// A frame's image, or nothing (the frame has no faces); `retry_later` when it could not be made
// because its file could not be opened or read (an unplugged drive, an offline share, a failing
// disk) or a helper program failed to start or timed out, so the frame is left for a later run.
struct FrameImage {
  std::optional<RgbImage> image;
  bool retry_later = false;
  std::string why;  // with retry_later: the reason
};

// Why the media file cannot be opened for reading now, or nothing when it can. An open that
// has not answered after `limit` (a stalled network share) is such a reason too; it goes on on
// a thread of its own, and the file is not opened again until it has come back.
std::optional<std::string> unreadable_source(const std::string& path,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30));
// Why the media file cannot be read through to its end now (it cannot be opened, or a read
// fails: a failing disk, a share gone away), or nothing when every byte could be read. Reads the
// whole file: meant for a file that gave no picture, to tell a fault of the file from one of
// the drive. A read that makes no progress for `stall_limit` (a stalled network share) is such
// a reason too; it goes on on a thread of its own, and the file is not read again until it
// has come back.
std::optional<std::string> read_error(const std::string& path,
                                      std::chrono::milliseconds stall_limit = std::chrono::seconds(30));
// `temp_file` is where the picture may be made; it is deleted again.
using FrameImageMaker = std::function<FrameImage(const LibraryFrame& frame, const fs::path& temp_file)>;

// The frame's picture at most 720 high through make_thumbnail (a photo without a time, a clip
// at its time), made as `temp_file`, decoded and deleted again.
// The picture's pixels go into memory taken from `reuse` when given.
FrameImage make_frame_image(const media::MediaTools& tools, const LibraryFrame& frame, const fs::path& temp_file,
                            FrameImagePool* reuse = nullptr);

// The pictures of several frames of one clip (`frames` share one path, each with its own
// `temp_files` entry), the same images make_frame_image gives, from one ffmpeg run where the
// clip allows it.
std::vector<FrameImage> make_clip_frame_images(const media::MediaTools& tools, const std::vector<const LibraryFrame*>& frames,
                                               const std::vector<fs::path>& temp_files, FrameImagePool* reuse = nullptr);

// The temporary picture of the frame at position `slot` of its batch:
// "<id>_<ms>_<slot>.jpg" in `temp_dir`.
fs::path frame_image_file(const fs::path& temp_dir, const LibraryFrame& frame, std::size_t slot);

struct DetectContext {
  platform::AppDirs dirs = platform::AppDirs::system();
  settings::AppState* state = nullptr;
  FrameImageMaker frame_image;  // null: make_frame_image with the default media tools
  // Whether the frame's file or folder has left the library meanwhile: such frames are neither
  // made nor analysed. Null: none has.
  std::function<bool(const LibraryFrame&)> removed;
  fs::path temp_dir, crops_dir;
  DetectorTensorPool* tensors = nullptr;  // null: a new tensor per frame
  FrameImagePool* images = nullptr;       // null: new pixel memory per frame
};

// A frame without results, to be analysed again later, and why.
struct LeftFrame {
  FramePtr frame;
  std::string why;
};

struct BatchFaces {
  std::vector<FaceResult> results;  // placeholders of faceless frames first, then the faces
  std::vector<LeftFrame> left;      // frames without results, to be analysed again later
  std::size_t frames_removed = 0;   // frames skipped because they left the library
};

// The frame images of a batch, each with its detector tensor, made side by side before any
// model runs (so that the pass can make the next batch's while the models run on this one).
struct PreparedFrames {
  std::vector<FrameImage> images;
  std::vector<DetectorTensor> inputs;  // empty for frames without an image
};
PreparedFrames prepare_frames(const DetectContext& ctx, const std::vector<FramePtr>& batch);

// The faces of one batch before they are assigned to persons: the placeholders of faceless
// frames and the count of frames left, then each face found with its frame.
struct FoundFaces {
  BatchFaces faces;
  std::vector<PendingFace> pending;
  std::vector<FramePtr> owners;
};
// The models' part of a batch over images made by prepare_frames(ctx, batch): faces found,
// aligned, embedded and cropped. Fails (crops removed) when a model does not fit or cannot run.
Result<FoundFaces> find_faces(const DetectContext& ctx, FaceModels& models, const std::vector<FramePtr>& batch,
                              PreparedFrames prepared);
// Assigns the faces found to persons under the registry lock and saves the registry. Fails
// (crops removed) when the registry cannot be loaded or saved.
Result<BatchFaces> assign_found_faces(const DetectContext& ctx, FoundFaces found);

// Analyses one batch: the frame images are made side by side, the models run one frame after
// another. Fails (writing nothing, crops removed) when a model does not fit or cannot
// run, or when the registry cannot be loaded or saved.
Result<BatchFaces> detect_faces(const DetectContext& ctx, FaceModels& models, const std::vector<FramePtr>& batch);
// The same over images prepared beforehand by prepare_frames(ctx, batch).
Result<BatchFaces> detect_faces(const DetectContext& ctx, FaceModels& models, const std::vector<FramePtr>& batch,
                                PreparedFrames prepared);

}  // namespace tolvane::faces
