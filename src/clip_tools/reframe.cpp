/*
 * Works out how large a crop another aspect ratio needs and where its centre sits over time.
 * reframe_clip probes the source, gets the crop fractions, asks reframe_detect for timed subject
 * points, and turns them into keyframes that are either fixed or smoothed and thinned. Positions
 * and sizes are fractions of the picture, and to_json writes the answer out.
 */
#include "clip_tools/reframe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace tolvane::clip_tools::reframe {

util::ordered_json to_json(const ReframeResult& r) {
  util::ordered_json keys = util::ordered_json::array();
  for (const Key& k : r.keyframes) {
    util::ordered_json o = util::ordered_json::object();
    o["t"] = k.t;
    o["cx"] = k.cx;
    o["cy"] = k.cy;
    keys.push_back(std::move(o));
  }
  util::ordered_json o = util::ordered_json::object();
  o["keyframes"] = std::move(keys);
  o["crop_w"] = r.crop_w;
  o["crop_h"] = r.crop_h;
  o["source"] = r.source;
  o["frames"] = r.frames;
  o["tracked"] = r.tracked;
  return o;
}

Result<ReframeResult> reframe_clip(const ToolEnv& env, const ReframeRequest& req) {
  const fs::path file = media::real_path(req.path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("源文件不存在");

  // A target that cannot be read is refused rather than silently taken as 16:9.
  const auto target = parse_aspect(req.aspect);
  if (!target) return fail("画面比例无效：" + req.aspect);
  platform::StoppedRunWatch watch(*env.tools.runner);
  media::MediaTools probing = env.tools;
  probing.runner = &watch;
  auto info = media::probe_video(probing, file);
  // A photo has no range (ffprobe's length of it is one frame) and is framed upright, as the
  // export shows it.
  const bool still = media::is_still_image(file, info);
  if (still) info = media::probe_photo(probing, file);
  if (!info) return fail(no_picture_failure(env.tools, watch, file));
  if (!still && info->duration && std::isfinite(req.start) && req.start >= *info->duration)
    return fail("剪辑区间超出文件范围");
  const double source = info->height != 0 ? static_cast<double>(info->width) / info->height : 16.0 / 9.0;

  ReframeResult out;
  std::tie(out.crop_w, out.crop_h) = reframe_crop_fractions(source, *target);
  // The crop covers the whole picture, so detection is skipped and the answer keeps the source
  // "none" and no keyframes.
  if (out.crop_w >= 1 && out.crop_h >= 1) {
    out.crop_w = 1;
    out.crop_h = 1;
    return out;
  }

  const double span = req.end - req.start;
  const double duration = span > 0.1 ? span : 0.1;
  TOLVANE_TRY_ASSIGN(auto track, reframe_detect(env, req.path, still ? 0.0 : req.start, duration, still));
  const auto& samples = track.samples;
  out.frames = samples.size();
  double mx = 0, my = 0;
  // Only samples with a detection enter the average; the others hold the picture's centre and
  // would pull it there.
  for (const RoiSample& s : samples) {
    if (s.conf > 0) {
      ++out.tracked;
      mx += s.cx;
      my += s.cy;
    }
  }

  // An offset of 1 moves the crop by all the room on one side. With crop_w = 0.5 that room is
  // 0.25, so an offset of 0.4 shifts the centre by 0.1.
  const double shift_x = std::clamp(req.offset, -1.0, 1.0) * std::max(0.0, (1 - out.crop_w) * 0.5);
  const double shift_y = std::clamp(req.offset_y, -1.0, 1.0) * std::max(0.0, (1 - out.crop_h) * 0.5);
  auto fixed = [&](double bx, double by) {
    const double cx = clamp_crop_center(bx + shift_x, out.crop_w);
    const double cy = clamp_crop_center(by + shift_y, out.crop_h);
    const double last = samples.empty() ? 0.0 : samples.back().t;
    // A fixed position still gets two keyframes, at least 0.05 seconds apart, so their times
    // cannot coincide.
    out.keyframes = {{0, cx, cy}, {std::max(last, 0.05), cx, cy}};
  };
  if (out.tracked == 0) {
    out.source = "center";
    fixed(0.5, 0.5);
  } else if (req.mode == "lock" || still) {
    out.source = "auto";
    fixed(mx / static_cast<double>(out.tracked), my / static_cast<double>(out.tracked));
  } else {
    out.source = "auto";
    std::vector<double> xs, ys;
    for (const RoiSample& s : samples) {
      xs.push_back(s.cx);
      ys.push_back(s.cy);
    }
    // Smoothing works on the raw positions; shift and clamp follow, so the points handed to
    // thinning already keep the crop inside the picture.
    xs = smooth_track(xs);
    ys = smooth_track(ys);
    std::vector<Key> keys;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      keys.push_back({samples[i].t, clamp_crop_center(xs[i] + shift_x, out.crop_w),
                      clamp_crop_center(ys[i] + shift_y, out.crop_h)});
    }
    out.keyframes = thin_keyframes(keys);
  }
  return out;
}

}  // namespace tolvane::clip_tools::reframe
