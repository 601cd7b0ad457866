#include "faces/embed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <deque>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "faces/assign.hpp"
#include "faces/people.hpp"
#include "faces/registry.hpp"

namespace tolvane::faces {

namespace ort = inference::ort;

namespace {

auto log() { return util::applog::logger(util::log_target::kIndexFaces); }

constexpr int kJpegQuality = 75;
// Aligned-face buffers kept from one batch to the next (about 150 KB each): enough for batches
// of a few faces a frame, while a crowd's buffers go with its batch.
constexpr std::size_t kKeptAlignedFaces = 32;

// Notes whether any helper program failed to start or was stopped by its time limit, passing
// every run on.
class StartWatch final : public platform::ProcessRunner {
 public:
  explicit StartWatch(platform::ProcessRunner& inner) : inner_(inner) {}
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& options) override {
    auto r = inner_.run(options);
    if (!r) failed_ = true;
    else if (r->timed_out) timed_out_ = true;
    return r;
  }
  bool failed() const { return failed_ || timed_out_; }
  // Why the frame is left: the helper could not start, or it stood still.
  const char* why() const;

 private:
  platform::ProcessRunner& inner_;
  bool failed_ = false;
  bool timed_out_ = false;
};

Result<ort::Session> cpu_session(const fs::path& file, int threads) {
  TOLVANE_TRY_ASSIGN(auto options, ort::SessionOptions::create());
  TOLVANE_TRY(options.set_graph_optimization_level(ort::kOptimizeLayout));
  TOLVANE_TRY(options.set_intra_op_threads(threads));
  // Workers sleep between runs instead of spinning: the pass makes frame images meanwhile.
  TOLVANE_TRY(options.add_config_entry("session.intra_op.allow_spinning", "0"));
  TOLVANE_TRY(options.add_config_entry("session.inter_op.allow_spinning", "0"));
  return ort::Session::from_file(file, options);
}

class RunTimer {
 public:
  explicit RunTimer(double& total) : total_(total), t0_(std::chrono::steady_clock::now()) {}
  ~RunTimer() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }

 private:
  double& total_;
  std::chrono::steady_clock::time_point t0_;
};

void remove_files(const std::vector<std::string>& files) {
  std::error_code ec;
  for (const auto& f : files) fs::remove(f, ec);
}

}  // namespace

Result<FaceModels> load_face_models(const fs::path& detector, const fs::path& recogniser, int threads) {
  TOLVANE_TRY_ASSIGN(auto det, cpu_session(detector, threads));
  TOLVANE_TRY_ASSIGN(auto rec, cpu_session(recogniser, threads));
  inference::accel::install_fast_exit();
  return FaceModels{std::move(det), std::move(rec), 0.0, {}, nullptr, {}};
}

Result<std::optional<std::vector<float>>> embed_face(FaceModels& models, const std::vector<float>& aligned) {
  const std::size_t plane = static_cast<std::size_t>(kAlignedSide) * kAlignedSide;
  if (aligned.size() != plane * 3) return fail("an aligned face of the wrong size");
  if (models.recogniser_input.empty()) {
    const std::int64_t side = kAlignedSide;
    std::vector<float> data(plane * 3);
    float* at = data.data();  // the value takes the vector over, memory and all
    TOLVANE_TRY_ASSIGN(auto tensor, ort::Value::tensor(std::move(data), {1, 3, side, side}));
    models.recogniser_input = std::move(tensor);
    models.recogniser_data = at;
  }
  float* planar = models.recogniser_data;
  for (std::size_t i = 0; i < plane; ++i) {
    planar[i] = aligned[i * 3];
    planar[plane + i] = aligned[i * 3 + 1];
    planar[2 * plane + i] = aligned[i * 3 + 2];
  }
  auto run = [&] {
    RunTimer timer(models.run_seconds);
    return models.recogniser.run({{"data", &models.recogniser_input}}, {"fc1"});
  };
  TOLVANE_TRY_ASSIGN(auto out, run());
  auto values = out[0].floats();
  if (!values) return fail("output fc1: " + values.error());
  if (values->size() != kFaceDim) {
    return fail("the face recogniser returned " + std::to_string(values->size()) + " values per face; " +
                std::to_string(kFaceDim) + " expected");
  }
  std::vector<float> v(values->begin(), values->end());
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (!std::isfinite(sum)) return std::optional<std::vector<float>>();
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  for (float& x : v) x /= norm;
  return std::optional<std::vector<float>>(std::move(v));
}

CropRect crop_rect(std::uint32_t image_w, std::uint32_t image_h, const FaceDetection& f) {
  const float W = static_cast<float>(image_w), H = static_cast<float>(image_h);
  const float side = std::min(std::max(f.w, f.h) * 1.6f, std::min(W, H));
  CropRect r;
  const float left = std::clamp(f.x + f.w * 0.5f - side * 0.5f, 0.0f, W - side);
  const float top = std::clamp(f.y + f.h * 0.5f - side * 0.5f, 0.0f, H - side);
  r.left = std::min(static_cast<std::uint32_t>(left), image_w);
  r.top = std::min(static_cast<std::uint32_t>(top), image_h);
  const auto s = static_cast<std::uint32_t>(side);
  r.width = std::min(image_w - r.left, s);
  r.height = std::min(image_h - r.top, s);
  return r;
}

std::int64_t frame_millis(double t) {
  const double v = t * 1000.0;
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string crop_file_name(const std::string& frame_id, std::int64_t frame_ms, unsigned face_no, double mtime) {
  return frame_id + "_" + std::to_string(frame_ms) + "_" + std::to_string(face_no) + "_" +
         std::to_string(frame_millis(mtime)) + ".jpg";
}

std::optional<std::string> save_face_crop(const RgbImage& image, const FaceDetection& face, const fs::path& file) {
  if (!(face.w > 0) || !(face.h > 0)) return std::nullopt;
  const CropRect r = crop_rect(image.width, image.height, face);
  if (r.width == 0 || r.height == 0) return std::nullopt;
  RgbImage part;
  part.width = r.width;
  part.height = r.height;
  part.pixels.resize(static_cast<std::size_t>(r.width) * r.height * 3);
  for (std::uint32_t y = 0; y < r.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + ((static_cast<std::size_t>(r.top) + y) * image.width + r.left) * 3;
    std::copy(src, src + static_cast<std::size_t>(r.width) * 3, part.pixels.data() + static_cast<std::size_t>(y) * r.width * 3);
  }
  const RgbImage crop = index::embedder::resize(part, kCropSide, kCropSide, index::embedder::Filter::Triangle);
  fs::path tmp = file;
  tmp += ".tmp";
  const int ok = stbi_write_jpg(tmp.c_str(), static_cast<int>(kCropSide), static_cast<int>(kCropSide), 3,
                                crop.pixels.data(), kJpegQuality);
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  return media::lossy_utf8(file.string());
}

fs::path frame_image_file(const fs::path& temp_dir, const LibraryFrame& frame, std::size_t slot) {
  return temp_dir / (settings::path_id(frame.path) + "_" + std::to_string(frame_millis(frame.t)) + "_" + std::to_string(slot) + ".jpg");
}

namespace {

// One open of a file (and with `whole` a read through it), shared by the thread that reads and
// the caller that waits for it.
struct FileRead {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t bytes = 0;  // read so far: the sign of progress
  bool done = false;
  bool abandoned = false;  // the caller gave up waiting: the thread clears the path's mark
  std::optional<std::string> why;
};

// Files whose last read stood still and has not come back: not read again meanwhile, so that a
// stalled share holds at most one waiting thread per file.
std::mutex& stalled_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_set<std::string>& stalled_reads() {
  static auto* paths = new std::unordered_set<std::string>();  // used by threads that may outlive main
  return *paths;
}

void read_through(const std::string& path, bool whole, FileRead& job) {
  std::optional<std::string> why;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = std::string("the file cannot be opened: ") + std::strerror(errno);
  } else if (!whole) {
    ::close(fd);
  } else {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        std::lock_guard lock(job.mu);
        job.bytes += static_cast<std::uint64_t>(n);
        job.cv.notify_all();
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      why = std::string("reading the file failed: ") + std::strerror(errno);
      break;
    }
    ::close(fd);
  }
  bool abandoned;
  {
    std::lock_guard lock(job.mu);
    job.why = std::move(why);
    job.done = true;
    abandoned = job.abandoned;
    job.cv.notify_all();
  }
  if (abandoned) {
    std::lock_guard lock(stalled_mutex());
    stalled_reads().erase(path);
  }
}

std::string span_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// Why the file cannot be opened (and with `whole` read through) now, waiting at most `limit`
// for a sign of progress.
std::optional<std::string> check_file(const std::string& path, bool whole, std::chrono::milliseconds limit) {
  const char* doing = whole ? "reading" : "opening";
  {
    std::lock_guard lock(stalled_mutex());
    if (stalled_reads().contains(path))
      return std::string(doing) + " the file stands still (an earlier read has not come back)";
  }
  // The open and the read run on a thread of its own: either can block on a stalled share for
  // as long as the share is away, and only the waiting can be given up.
  auto job = std::make_shared<FileRead>();
  std::thread([path, whole, job] { read_through(path, whole, *job); }).detach();
  std::unique_lock lock(job->mu);
  std::uint64_t seen = 0;
  for (;;) {
    const bool moved = job->cv.wait_for(lock, limit, [&] { return job->done || job->bytes != seen; });
    if (job->done) return job->why;
    if (!moved) break;
    seen = job->bytes;
  }
  // Marked while the job's lock is held, so the thread's unmarking (after it sees `abandoned`)
  // always comes after.
  job->abandoned = true;
  std::lock_guard mark(stalled_mutex());
  stalled_reads().insert(path);
  return std::string(doing) + " the file stands still: " + (whole ? "no progress" : "no answer") + " for " +
         span_text(limit);
}

}  // namespace

std::optional<std::string> unreadable_source(const std::string& path, std::chrono::milliseconds limit) {
  return check_file(path, false, limit);
}

std::optional<std::string> read_error(const std::string& path, std::chrono::milliseconds stall_limit) {
  return check_file(path, true, stall_limit);
}

namespace {
FrameImage left_for_later(std::string why) { return FrameImage{std::nullopt, true, std::move(why)}; }
constexpr const char* kHelperFailed = "a helper program failed to start";
constexpr const char* kHelperTimedOut = "a helper program timed out";
}  // namespace

const char* StartWatch::why() const { return timed_out_ ? kHelperTimedOut : kHelperFailed; }

namespace {
// The decoded picture, in pixel memory from `reuse` when there is some.
std::optional<RgbImage> decode_frame(const fs::path& file, FrameImagePool* reuse) {
  RgbImage image;
  if (reuse)
    if (auto spare = reuse->take()) image = std::move(*spare);
  if (!index::embedder::decode_rgb_into(file, image) || image.width == 0 || image.height == 0) {
    if (reuse) reuse->give_back(std::move(image));
    return std::nullopt;
  }
  return image;
}
}  // namespace

FrameImage make_frame_image(const media::MediaTools& tools, const LibraryFrame& frame, const fs::path& tmp,
                            FrameImagePool* reuse) {
  if (frame.path.empty() || frame.path.find('\0') != std::string::npos) return {};
  if (auto why = unreadable_source(frame.path, tools.probe_limit)) return left_for_later(std::move(*why));
  // A leftover of an interrupted run may show an older version of the file: never use it.
  media::remove_image(tmp);
  StartWatch watch(tools.runner ? *tools.runner : platform::system_process_runner());
  media::MediaTools watched = tools;
  watched.runner = &watch;
  const bool clip = frame.kind == "clip";
  // Judged by the image it leaves and the helper's start below.
  (void)media::make_thumbnail(watched, fs::path(frame.path), frame.kind, tmp,
                              clip ? std::optional<double>(frame.t) : std::nullopt, kFrameImageHeight);
  auto image = decode_frame(tmp, reuse);
  media::remove_image(tmp);
  FrameImage out;
  if (image) out.image = std::move(*image);
  else if (watch.failed()) out = left_for_later(watch.why());
  // The file went away or fails meanwhile, or its reads stand still.
  else if (auto why = read_error(frame.path, tools.stall_limit)) out = left_for_later(std::move(*why));
  return out;
}

std::vector<FrameImage> make_clip_frame_images(const media::MediaTools& tools, const std::vector<const LibraryFrame*>& frames,
                                               const std::vector<fs::path>& temp_files, FrameImagePool* reuse) {
  std::vector<FrameImage> out(frames.size());
  if (frames.empty()) return out;
  const std::string& path = frames.front()->path;
  if (path.empty() || path.find('\0') != std::string::npos) return out;
  if (auto why = unreadable_source(path, tools.probe_limit)) {
    for (auto& f : out) f = left_for_later(*why);
    return out;
  }
  std::vector<double> times;
  for (const LibraryFrame* f : frames) times.push_back(f->t);
  for (const auto& tmp : temp_files) media::remove_image(tmp);  // leftovers may show an older file
  StartWatch watch(tools.runner ? *tools.runner : platform::system_process_runner());
  media::MediaTools watched = tools;
  watched.runner = &watch;
  const auto made = media::make_video_frames(watched, fs::path(path), temp_files, times, kFrameImageHeight, 1);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (k < made.size() && made[k]) {
      if (auto image = decode_frame(temp_files[k], reuse)) out[k].image = std::move(*image);
    }
    media::remove_image(temp_files[k]);
  }
  const bool all_made = std::all_of(out.begin(), out.end(), [](const FrameImage& f) { return f.image.has_value(); });
  std::optional<std::string> why;
  if (all_made) return out;
  if (watch.failed()) why = watch.why();
  else why = read_error(path, tools.stall_limit);  // went away or failed meanwhile
  if (why)
    for (auto& f : out)
      if (!f.image) f = left_for_later(*why);
  return out;
}

PreparedFrames prepare_frames(const DetectContext& ctx, const std::vector<FramePtr>& batch) {
  const media::MediaTools tools = media::default_media_tools();
  // Frame images side by side (each has its own temporary file), the frames of one clip from
  // one ffmpeg run.
  std::vector<std::vector<std::size_t>> groups;
  {
    std::unordered_map<std::string, std::size_t> clip_group;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (ctx.frame_image || batch[k]->kind != "clip") {
        groups.push_back({k});
        continue;
      }
      auto [it, fresh] = clip_group.try_emplace(batch[k]->path, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(k);
    }
  }
  PreparedFrames out;
  out.images.resize(batch.size());
  out.inputs.resize(batch.size());
  auto& images = out.images;
  auto& inputs = out.inputs;
  tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t g) {
    std::vector<std::size_t> members = groups[g];
    // A file or folder removed meanwhile: its frames are not made (find_faces skips them).
    if (ctx.removed) std::erase_if(members, [&](std::size_t k) { return ctx.removed(*batch[k]); });
    if (members.empty()) return;
    try {
      if (members.size() > 1) {
        std::vector<const LibraryFrame*> frames;
        std::vector<fs::path> tmps;
        for (std::size_t k : members) {
          frames.push_back(batch[k].get());
          tmps.push_back(frame_image_file(ctx.temp_dir, *batch[k], k));
        }
        auto made = make_clip_frame_images(tools, frames, tmps, ctx.images);
        for (std::size_t i = 0; i < members.size(); ++i) images[members[i]] = std::move(made[i]);
      } else {
        const std::size_t k = members.front();
        const fs::path tmp = frame_image_file(ctx.temp_dir, *batch[k], k);
        images[k] = ctx.frame_image ? ctx.frame_image(*batch[k], tmp) : make_frame_image(tools, *batch[k], tmp, ctx.images);
      }
    } catch (const std::exception& e) {
      for (std::size_t k : members) images[k] = left_for_later(std::string("making the frame image failed: ") + e.what());
    }
    for (std::size_t k : members) {
      if (!images[k].image) continue;
      DetectorTensor t;
      if (auto spare = ctx.tensors ? ctx.tensors->take() : std::nullopt) t = std::move(*spare);
      else if (auto made = DetectorTensor::make()) t = std::move(*made);
      if (t.empty()) {
        images[k] = left_for_later("no memory for the detector's input");
        continue;
      }
      t.fill(*images[k].image);
      inputs[k] = std::move(t);
    }
  });
  return out;
}

Result<BatchFaces> detect_faces(const DetectContext& ctx, FaceModels& models, const std::vector<FramePtr>& batch) {
  return detect_faces(ctx, models, batch, prepare_frames(ctx, batch));
}

Result<FoundFaces> find_faces(const DetectContext& ctx, FaceModels& models, const std::vector<FramePtr>& batch,
                              PreparedFrames prepared) {
  struct FramePending {
    FramePtr frame;
    std::vector<PendingFace> faces;
    bool left = false;
    bool removed = false;
    std::string why;  // with left
  };
  std::vector<FramePending> frames;
  std::vector<std::string> written;  // crops of this batch, removed again when it fails
  std::vector<FrameImage>& images = prepared.images;
  std::vector<DetectorTensor>& inputs = prepared.inputs;
  // Tensors and frame pictures go back to their pools however the batch ends (the pictures
  // after the crops made from them: declared before the crop tasks).
  struct GiveBack {
    const DetectContext& ctx;
    std::vector<FrameImage>& images;
    std::vector<DetectorTensor>& inputs;
    ~GiveBack() {
      if (ctx.tensors)
        for (auto& t : inputs)
          if (!t.empty()) ctx.tensors->give_back(std::move(t));
      if (ctx.images)
        for (auto& fi : images)
          if (fi.image) ctx.images->give_back(std::move(*fi.image));
    }
  } give_back{ctx, images, inputs};
  // Each face found is aligned and its crop written on the pool while the detector goes on with
  // the next frames; the recogniser then runs over the aligned faces in order. Every face's crop
  // is known before the faces are assigned (its path may become a person's cover).
  struct FaceJob {
    const RgbImage* image;
    FaceDetection face;
    std::size_t frame;      // index into `frames`
    unsigned number;        // the face's number in its frame
    std::vector<float>* aligned;
    fs::path file;
    std::optional<std::string> saved;
    std::optional<std::size_t> kept;  // the face's place among its frame's faces, once it has a vector
  };
  std::deque<FaceJob> jobs;  // stable addresses while tasks run
  tbb::task_group crop_tasks, align_tasks;
  struct WaitTasks {
    tbb::task_group& tasks;
    ~WaitTasks() { tasks.wait(); }
  } wait_crops{crop_tasks}, wait_aligns{align_tasks};
  auto finish_crops = [&] {
    crop_tasks.wait();
    written.clear();
    for (const FaceJob& job : jobs)
      if (job.saved) written.push_back(job.file.string());
  };
  auto failed = [&](std::string why) -> Result<FoundFaces> {
    align_tasks.wait();
    finish_crops();
    remove_files(written);
    return fail(std::move(why));
  };
  images.resize(batch.size());
  inputs.resize(batch.size());
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const FramePtr& frame = batch[k];
    FramePending fp{frame, {}, false, false, {}};
    FrameImage& fi = images[k];
    if (ctx.removed && ctx.removed(*frame)) {
      fp.removed = true;
      frames.push_back(std::move(fp));
      continue;
    }
    if (fi.retry_later) {
      fp.left = true;
      fp.why = std::move(fi.why);
      frames.push_back(std::move(fp));
      continue;
    }
    if (fi.image) {
      const RgbImage& img = *fi.image;
      Result<std::vector<FaceDetection>> dets = [&] {
        RunTimer timer(models.run_seconds);
        if (inputs[k].empty()) return Result<std::vector<FaceDetection>>(fail("no detector input"));
        return run_detector(models.detector, inputs[k]);
      }();
      // Free for the next batch's preparation at once.
      if (ctx.tensors) ctx.tensors->give_back(std::move(inputs[k]));
      inputs[k] = DetectorTensor{};
      if (!dets) return failed("faces: detect failed on " + frame->path + ": " + dets.error());
      const std::string frame_id = settings::path_id(frame->path);
      const std::int64_t ms = frame_millis(frame->t);
      unsigned face_no = 0;
      for (const FaceDetection& d : *dets) {
        if (!(d.w >= kMinFaceWidth)) continue;
        const unsigned number = face_no++;
        if (models.aligned.size() <= jobs.size()) models.aligned.emplace_back();
        FaceJob& job = jobs.emplace_back(FaceJob{&img, d, frames.size(), number, &models.aligned[jobs.size()],
                                                 ctx.crops_dir / crop_file_name(frame_id, ms, number, frame->mtime), {}, {}});
        align_tasks.run([&job] { align_face_into(*job.image, job.face, *job.aligned); });
        crop_tasks.run([&job] { job.saved = save_face_crop(*job.image, job.face, job.file); });
      }
    }
    frames.push_back(std::move(fp));
  }
  align_tasks.wait();
  for (FaceJob& job : jobs) {
    FramePending& fp = frames[job.frame];
    auto vec = embed_face(models, *job.aligned);
    if (!vec) return failed("faces: embedding failed on " + fp.frame->path + ": " + vec.error());
    if (!*vec) {
      log()->warn("faces: face {} of {} at {}s has no usable vector", job.number, fp.frame->path, fp.frame->t);
      continue;
    }
    job.kept = fp.faces.size();
    PendingFace pf;
    pf.vector = std::move(**vec);
    pf.quality = face_quality(job.face.w, job.face.score);
    pf.score = static_cast<double>(job.face.score);
    fp.faces.push_back(std::move(pf));
  }
  if (models.aligned.size() > kKeptAlignedFaces) models.aligned.resize(kKeptAlignedFaces);
  finish_crops();
  {
    // A face without a vector has no row, so its crop goes.
    std::vector<std::string> unused;
    for (FaceJob& job : jobs) {
      if (!job.saved) continue;
      if (job.kept) frames[job.frame].faces[*job.kept].crop = std::move(*job.saved);
      else unused.push_back(job.file.string());
    }
    remove_files(unused);
  }

  FoundFaces found;
  for (auto& fp : frames) {
    if (fp.removed) {
      ++found.faces.frames_removed;
      continue;
    }
    if (fp.left) {
      found.faces.left.push_back({fp.frame, std::move(fp.why)});
      continue;
    }
    if (fp.faces.empty()) found.faces.results.push_back(FaceResult::placeholder(fp.frame));
    for (const auto& f : fp.faces) {
      found.pending.push_back(f);
      found.owners.push_back(fp.frame);
    }
  }
  return found;
}

Result<BatchFaces> assign_found_faces(const DetectContext& ctx, FoundFaces found) {
  BatchFaces out = std::move(found.faces);
  std::vector<PendingFace>& pending = found.pending;
  if (pending.empty()) return out;
  auto failed = [&](std::string why) -> Result<BatchFaces> {
    std::error_code ec;
    for (const auto& f : pending)
      if (!f.crop.empty()) fs::remove(fs::path(f.crop), ec);
    return fail(std::move(why));
  };
  std::vector<std::string> ids;
  {
    std::lock_guard lock(people_lock());
    auto reg = load_people_registry_for_update(ctx.dirs, [&]() -> std::uint64_t {
      if (!ctx.state) return 0;
      auto conn = settings::connect_db(ctx.dirs, *ctx.state);
      return conn ? largest_person_number(**conn) : 0;
    });
    if (!reg) return failed(reg.error());
    ids = assign_people(*reg, pending);
    if (auto saved = save_people_registry(ctx.dirs, *reg); !saved) return failed(saved.error());
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    FaceResult r;
    r.person = std::move(ids[i]);
    r.crop = std::move(pending[i].crop);
    r.vector = std::move(pending[i].vector);
    r.frame = found.owners[i];
    r.score = pending[i].score;
    out.results.push_back(std::move(r));
  }
  return out;
}

Result<BatchFaces> detect_faces(const DetectContext& ctx, FaceModels& models, const std::vector<FramePtr>& batch,
                                PreparedFrames prepared) {
  TOLVANE_TRY_ASSIGN(auto found, find_faces(ctx, models, batch, std::move(prepared)));
  return assign_found_faces(ctx, std::move(found));
}

}  // namespace tolvane::faces
