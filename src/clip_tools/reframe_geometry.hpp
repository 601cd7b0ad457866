// Crop geometry of the auto-reframe: the request, the crop size a target aspect needs, the
// smoothed path of the crop centre (dead zone and speed limit), clamping into the frame and
// keyframe thinning. Sizes and centres are fractions of the source frame; times are seconds
// from the clip's in-point.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::clip_tools::reframe {

struct ReframeRequest {
  std::string path;
  double start = 0;
  double end = 0;
  std::string aspect;
  std::string mode = "auto";
  double offset = 0;
  double offset_y = 0;  // key `offsetY`
};

// An object by key (unknown keys skipped) or an array of 4 to 7 values in declaration order.
Result<ReframeRequest> read_request(const util::json& v);

// The target ratio of "W:H": both parts finite numbers greater than 0; nothing otherwise.
std::optional<double> parse_aspect(const std::string& text);

struct Key {
  double t = 0;
  double cx = 0;
  double cy = 0;
};

// (cw, ch) for a source aspect and a target aspect (width / height): (1, 1) within 0.001;
// otherwise the narrower side of the crop is target / source (or source / target), kept within
// [0.05, 1].
std::pair<double, double> reframe_crop_fractions(double source_aspect, double target_aspect);
// 35 % of the way to each sample, moves whose share is below 0.035 ignored, at most 0.13 a step.
std::vector<double> smooth_track(const std::vector<double>& v);
// The centre kept so that a window of size `fraction` stays inside [0, 1].
double clamp_crop_center(double c, double fraction);
// Keys that moved at least 0.004 on an axis since the last kept one, first and last always;
// more than 120 are sampled down to exactly 120.
std::vector<Key> thin_keyframes(const std::vector<Key>& keys);

}  // namespace tolvane::clip_tools::reframe
