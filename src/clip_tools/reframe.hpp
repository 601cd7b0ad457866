// The command `reframe_clip`: the crop size a clip needs for another aspect ratio and the timed
// positions of the crop centre that keep the clip's people inside it. The answer maps onto the
// export's reframe record: "keyframes" -> keyframes, "crop_w" -> cropW, "crop_h" -> cropH.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clip_tools/reframe_detect.hpp"
#include "clip_tools/reframe_geometry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::clip_tools::reframe {

struct ReframeResult {
  std::vector<Key> keyframes;
  double crop_w = 1;
  double crop_h = 1;
  std::string source = "none";  // "none", "auto" or "center"
  std::uint64_t frames = 0;
  std::uint64_t tracked = 0;
};

util::ordered_json to_json(const ReframeResult& result);

Result<ReframeResult> reframe_clip(const ToolEnv& env, const ReframeRequest& req);

}  // namespace tolvane::clip_tools::reframe
