// The command `erase_clip`: a time range of a video with a rectangle filled in every frame by
// the MI-GAN inpainting model, written as a new MP4 file (H.264, with the source's sound over
// the same range). One ffmpeg decodes the range into raw frames through a pipe; the filled
// frames go through another pipe to the encoding ffmpeg, which writes the result under a
// temporary name beside `out` (journalled in `erase` of the local data folder) that is renamed
// when complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "inference/ort.hpp"
#include "clip_tools/reframe_detect.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::clip_tools::erase {

namespace fs = std::filesystem;

struct MaskRect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct EraseRequest {
  std::string path;
  double start = 0;
  double end = 0;
  std::string out;
  MaskRect mask;
};

// An object by key (unknown keys skipped) or an array of exactly five values; the mask is
// {"kind":"rect","x","y","w","h"} or ["rect", x, y, w, h].
Result<EraseRequest> read_request(const util::json& v);

// The first video stream's r_frame_rate ("30000/1001" or a plain number); 30 when unreadable.
// Fails only when ffprobe outlasts the tools' probe limit.
Result<double> probe_frame_rate(const media::MediaTools& tools, const fs::path& path);
// Parses ffprobe's answer as above.
double parse_frame_rate(std::string_view text);

// W × H bytes, 255 keeps a pixel, 0 marks it for filling: every pixel the rectangle touches.
std::vector<std::uint8_t> build_erase_mask(double x, double y, double w, double h, std::uint32_t width,
                                           std::uint32_t height);

// The mask of the last frame size, reused while frames keep that size.
struct MaskCache {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> mask;
};

// Where the time of a run went (for the benchmarks), in seconds.
struct EraseTimes {
  double extract = 0, decode = 0, model = 0, write = 0, encode = 0;  // write: handing frames to the encoder
};

// A frame filled by the model: 8-bit RGB, interleaved, width × height × 3 bytes.
struct FilledFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};
// `rgb`: one decoded frame, 8-bit RGB interleaved, width × height × 3 bytes.
Result<FilledFrame> inpaint_frame(inference::ort::Session& session, std::span<const std::uint8_t> rgb, std::uint32_t width,
                                  std::uint32_t height, const MaskRect& rect, MaskCache& cache,
                                  EraseTimes* times = nullptr);

// The bytes the erased clip needs in its folder, estimated on the high side: the picture at
// CRF 18 (about a tenth of a byte per pixel of every frame), the sound, and a margin.
std::uint64_t erase_output_estimate(std::uint32_t width, std::uint32_t height, std::uint64_t frames);

// The command body: answers `out` exactly as received.
Result<std::string> erase_clip(const clip_tools::reframe::ToolEnv& env, const EraseRequest& req, EraseTimes* times = nullptr);

}  // namespace tolvane::clip_tools::erase

namespace tolvane::clip_tools {

// Removes what reframes and erases of runs that ended without cleaning up (killed) left behind:
// reframe work folders and erases' temporary outputs. Called at start-up.
void clean_up_ended_tools(const platform::AppDirs& dirs);

}  // namespace tolvane::clip_tools
