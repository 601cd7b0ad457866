// Person detection for the auto-reframe: the clip is sampled at 5 frames per second by ffmpeg,
// streamed as raw frames, a YOLOX detector runs on every frame on the CPU while the next ones
// decode, and each frame's detections become one subject point. The track is stored per clip in the local data
// folder's "reframe", keyed by the file, its modification time and the clip range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.hpp"
#include "inference/models.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "platform/run_journal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::clip_tools::reframe {

namespace fs = std::filesystem;

// Where the clip tools find their folders, models and helper programs.
struct ToolEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  inference::models::ModelLocations models = inference::models::ModelLocations::system();
  media::MediaTools tools = media::default_media_tools();
  // Wall time spent inside model runs during the last call (for the benchmarks).
  double* model_seconds = nullptr;
};

struct RoiSample {
  double t = 0;
  double cx = 0.5;
  double cy = 0.5;
  double conf = 0;
};

struct RoiTrack {
  std::uint32_t ver = 1;
  std::vector<RoiSample> samples;
};

util::ordered_json to_json(const RoiTrack& track);
// A stored track: an object with "ver" and "samples" (samples objects with t, cx, cy, conf),
// or the array forms of the same; nothing for anything else.
std::optional<RoiTrack> read_track(std::string_view text);

// The track file's name: SipHash-1-3 (keys 0) of the path text and 0xFF, the modification time
// (whole seconds since 1970, 0 when unknown or earlier), start × 1000 and end × 1000 (truncated,
// saturated), 5 and the version 1.
std::uint64_t track_key(std::string_view path_text, const fs::path& file, double start, double end);
std::optional<fs::path> track_cache_path(const platform::AppDirs& dirs, std::string_view path_text,
                                         const fs::path& file, double start, double end);

// The PNG files of a folder ("png" exactly), in ascending path order.
Result<std::vector<fs::path>> list_frame_files(const fs::path& folder);

// The failure of a clip tool whose probe of its source gave nothing: that ffmpeg could not be
// started when its tools are missing, else that the file holds no picture.
std::string no_picture_failure(const media::MediaTools& tools);

// no_picture_failure, unless a probe `watch` saw was stopped by its limit: then which one
// timed out on `file`.
std::string no_picture_failure(const media::MediaTools& tools, const platform::StoppedRunWatch& watch, const fs::path& file);

// One detector box, fractions of the frame.
struct Detection {
  double cx = 0, cy = 0, w = 0, h = 0;
  double score = 0;
  std::uint32_t cls = 0;
};

// Decodes a YOLOX output for an input of `width` × `height` and an image scaled to sw × sh
// inside it: boxes over the thresholds, suppressed per class. An output that does not hold
// at least 6 values for each grid point, in whole rows, is an error.
Result<std::vector<Detection>> decode_yolox(std::span<const float> output, std::int64_t width, std::int64_t height,
                                            double sw, double sh);
// The frame's subject: the area- and score-weighted point of the people, a little above their
// middle; else the best other box's centre; else the centre with conf 0.
RoiSample subject_point(const std::vector<Detection>& kept, double t);

// The track of the clip [start, start + duration) of `path_text`; of a `still` photo, the one
// sample of its picture.
Result<RoiTrack> reframe_detect(const ToolEnv& env, std::string_view path_text, double start, double duration,
                                bool still = false);

}  // namespace tolvane::clip_tools::reframe
