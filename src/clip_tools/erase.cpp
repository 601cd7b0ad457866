/*
 * Fills one rectangle in a stretch of video with an inpainting model and encodes the result as a
 * new clip. read_request turns the JSON command into an EraseRequest, and erase_clip runs it:
 * checks and model loading come first, then the decoder, then a loop that takes one raw frame,
 * passes it through inpaint_frame and hands it to the encoder. The loop shares one frame buffer
 * and one MaskCache. The result grows under a temporary name that is journalled, reserved, filled
 * and renamed in that order. clean_up_ended_tools recognises leftovers by the same name pattern,
 * so the two must change together.
 */
#include "clip_tools/erase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "inference/accel.hpp"
#include "index/embedder.hpp"
#include "platform/events.hpp"
#include "platform/run_journal.hpp"
#include "util/files.hpp"

namespace tolvane::clip_tools::erase {
namespace {

namespace ort = inference::ort;
using util::json;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Formats a number for an ffmpeg argument. std::to_chars ignores the locale, so the separator
// stays a point; fixed(29.97002997, 5) gives "29.97003". The buffer holds the 309 integer digits
// of the largest double with room for the few decimals asked for here.
std::string fixed(double v, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

void emit_progress(std::uint64_t done, std::uint64_t total, const char* stage) {
  util::ordered_json p = util::ordered_json::object();
  p["done"] = done;
  p["total"] = total;
  p["stage"] = stage;
  platform::events::emit("erase-progress", p);
}

std::string invalid_type(const json& v, const char* expected) { return util::invalid_type_text(v, expected); }
Status read_text(const json& v, std::string& dst) { return util::read_json_text(v, dst); }
Status read_number(const json& v, double& dst) { return util::read_json_number(v, dst); }

// Both accepted forms write through the same pointer table, so the order x, y, w, h serves the
// array and the object alike. A failure part way leaves `m` partly filled; read_request then
// returns the error and drops the request.
Status read_mask(const json& v, MaskRect& m) {
  double* dst[] = {&m.x, &m.y, &m.w, &m.h};
  const char* keys[] = {"x", "y", "w", "h"};
  if (v.is_array()) {
    if (v.empty()) return fail("invalid length 0, expected internally tagged enum MaskSpec");
    if (!v[0].is_string()) return fail(invalid_type(v[0], "string or map"));
    if (v[0].get<std::string>() != "rect")
      return fail("unknown variant `" + v[0].get<std::string>() + "`, expected `rect`");
    // The tag takes the first place, so the reported length leaves it out: ["rect", 0.1, 0.2] is
    // refused with length 2.
    if (v.size() != 5)
      return fail("invalid length " + std::to_string(v.size() - 1) +
                  ", expected struct variant MaskSpec::Rect with 4 elements");
    for (int i = 0; i < 4; ++i) TOLVANE_TRY(read_number(v[i + 1], *dst[i]));
    return {};
  }
  if (!v.is_object()) return fail(invalid_type(v, "internally tagged enum MaskSpec"));
  const auto kind = v.find("kind");
  if (kind == v.end()) return fail("missing field `kind`");
  if (!kind->is_string()) return fail(invalid_type(*kind, "variant identifier"));
  if (kind->get<std::string>() != "rect") return fail("unknown variant `" + kind->get<std::string>() + "`, expected `rect`");
  for (int i = 0; i < 4; ++i) {
    const auto it = v.find(keys[i]);
    if (it == v.end()) return fail(std::string("missing field `") + keys[i] + "`");
    TOLVANE_TRY(read_number(*it, *dst[i]));
  }
  return {};
}

// Converting a double outside the integer's range is undefined in C++, so both ends are cut off
// before the cast. The upper constant is 2^64, the first double too large for the type.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// A reserved temporary name beside `out` that keeps its extension (ffmpeg picks the container
// from it); removed again unless it was renamed over `out`.
struct TempOutput {
  // Stays empty until the name has been reserved, which gives the destructor nothing to remove
  // before that.
  fs::path path;
  bool kept = false;
  ~TempOutput() {
    std::error_code ec;
    if (!kept && !path.empty()) fs::remove(path, ec);
  }
};

// clean_up_ended_tools builds the same mark to recognise leftovers; a change here makes it pass
// over files named with the old mark.
constexpr const char* kTempMark = ".erase-";

// The temporary name of stamp `stamp` beside `out`: "." + stem + ".erase-<stamp>" + extension.
fs::path temp_beside(const fs::path& out, const std::string& stamp) {
  // For /v/clip.mp4 and stamp 7 this is /v/.clip.erase-7.mp4. Staying in the output's own folder
  // is what lets the final rename replace the output without copying between file systems.
  return out.parent_path() / ("." + out.stem().string() + kTempMark + stamp + out.extension().string());
}

// Claims the temporary name (private to its owner until the result is complete).
Status reserve(const fs::path& tmp) {
  // O_EXCL makes the call fail when the name is already taken, even by a symbolic link, so an
  // existing file is not opened or overwritten. The descriptor is closed at once because the
  // encoder opens the file by name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(util::errno_text(errno));
  ::close(fd);
  return {};
}

// The first test compares file identity, which also catches hard links and symbolic links. An
// output that does not exist yet is compared by path instead, with its existing leading part
// resolved. An error there counts as different files.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const auto ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// A path holding a NUL byte would make the system act on the text before it.
Result<EraseRequest> checked(EraseRequest r) {
  if (r.path.find('\0') != std::string::npos || r.out.find('\0') != std::string::npos)
    return fail("invalid value: a path holding a NUL byte");
  return r;
}

}  // namespace

Result<EraseRequest> read_request(const json& v) {
  EraseRequest r;
  using Reader = std::function<Status(const json&)>;
  // One table drives both input forms: its order is the order of the array's elements and also the
  // order in which missing keys are reported. The readers hold references into `r`, so `r` may be
  // moved out only after the last of them has run.
  const std::vector<std::pair<const char*, Reader>> fields = {
      {"path", [&](const json& x) { return read_text(x, r.path); }},
      {"start", [&](const json& x) { return read_number(x, r.start); }},
      {"end", [&](const json& x) { return read_number(x, r.end); }},
      {"out", [&](const json& x) { return read_text(x, r.out); }},
      {"mask", [&](const json& x) { return read_mask(x, r.mask); }},
  };
  if (v.is_array()) {
    if (v.size() != fields.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct EraseRequest with 5 elements");
    for (std::size_t i = 0; i < v.size(); ++i) TOLVANE_TRY(fields[i].second(v[i]));
    return checked(std::move(r));
  }
  if (!v.is_object()) return fail(invalid_type(v, "struct EraseRequest"));
  for (const auto& [key, reader] : fields) {
    const auto it = v.find(key);
    if (it == v.end()) return fail(std::string("missing field `") + key + "`");
    TOLVANE_TRY(reader(*it));
  }
  return checked(std::move(r));
}

// Turns "30000/1001" with its trailing newline into about 29.97. A zero on either side, as in
// "0/0", gives 30, which keeps later multiplications by the rate meaningful.
double parse_frame_rate(std::string_view raw) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s) -> std::optional<double> {
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole piece: "25fps" is rejected as a whole instead of being read
    // as 25, and the caller falls back to 30.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  const std::string_view text = trim(raw);
  const auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    const auto a = number(text.substr(0, slash));
    const auto b = number(text.substr(slash + 1));
    if (a && b && *a > 0 && *b > 0) return *a / *b;
    return 30;
  }
  const auto v = number(text);
  return v && *v > 0 ? *v : 30;
}

Result<double> probe_frame_rate(const media::MediaTools& tools, const fs::path& path) {
  platform::ProcessOptions o;
  // The protocol whitelist keeps ffprobe to local files, even when the input is a playlist that
  // refers to other protocols.
  o.argv = {tools.ffprobe,    "-v",   "quiet", "-select_streams",    "v:0", "-show_entries", "stream=r_frame_rate",
            "-of",            "csv=p=0", "-protocol_whitelist", "file", media::ffmpeg_input(path)};
  o.time_limit = tools.probe_limit;
  auto out = tools.runner->run(o);
  // A probe that cannot be started is treated like an unreadable answer. The exit code is not
  // looked at either: empty output simply parses to 30.
  if (!out) return 30.0;
  if (out->timed_out) return fail(platform::timed_out_text(o, media::lossy_utf8(path.native())));
  return parse_frame_rate(media::lossy_utf8(out->out));
}

// Start edges round down and end edges round up, so a pixel covered in part is filled as well.
// With x = 0.25, w = 0.5 and a width of 10, the edges 2.5 and 7.5 become 2 and 8, which marks
// columns 2 to 7.
std::vector<std::uint8_t> build_erase_mask(double x, double y, double w, double h, std::uint32_t width,
                                           std::uint32_t height) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * height, 255);
  // A rectangle may stick out of the picture. With x = -0.25, w = 0.5 and a width of 100, the left
  // edge of -25 saturates to 0 and the right edge is 25; the minimums below cut the far sides the
  // same way.
  std::uint64_t x0 = saturating_u64(std::floor(x * width));
  std::uint64_t y0 = saturating_u64(std::floor(y * height));
  std::uint64_t x1 = saturating_u64(std::ceil((x + w) * width));
  std::uint64_t y1 = saturating_u64(std::ceil((y + h) * height));
  x0 = std::min<std::uint64_t>(x0, width);
  x1 = std::min<std::uint64_t>(x1, width);
  y0 = std::min<std::uint64_t>(y0, height);
  y1 = std::min<std::uint64_t>(y1, height);
  for (std::uint64_t r = y0; r < y1; ++r) {
    // Without this test a rectangle lying wholly to one side could give std::fill a reversed
    // range.
    if (x0 < x1) std::fill(mask.begin() + r * width + x0, mask.begin() + r * width + x1, 0);
  }
  return mask;
}

// For 300 frames of 1920 × 1080: 207360 + 1000 bytes a frame, times 300, plus the margin, gives
// 66508000 bytes.
std::uint64_t erase_output_estimate(std::uint32_t width, std::uint32_t height, std::uint64_t frames) {
  constexpr std::uint64_t kMargin = 4'000'000;
  const std::uint64_t per_frame = static_cast<std::uint64_t>(width) * height / 10 + 1000;  // picture and sound
  // Dividing the limit tests for overflow without overflowing in the test itself. per_frame is at
  // least 1000, so the divisor cannot be zero.
  if (frames > (std::numeric_limits<std::uint64_t>::max() - kMargin) / per_frame) return std::numeric_limits<std::uint64_t>::max();
  return frames * per_frame + kMargin;
}

// Splits the interleaved pixels into three colour planes, runs the model on them with the mask,
// and interleaves the answer again. Values stay 8-bit from end to end, with no scaling. `times`
// may be null; otherwise the durations are added to what it already holds.
Result<FilledFrame> inpaint_frame(ort::Session& session, std::span<const std::uint8_t> rgb, std::uint32_t w,
                                  std::uint32_t h, const MaskRect& rect, MaskCache& cache, EraseTimes* times) {
  auto t0 = Clock::now();
  const std::size_t plane = static_cast<std::size_t>(w) * h;
  if (rgb.size() != plane * 3) return fail("回编码失败");
  // The cache is keyed by frame size alone, not by rectangle, so a MaskCache must be used with a
  // single rectangle. erase_clip keeps one for each run.
  if (cache.mask.empty() || cache.width != w || cache.height != h) {
    cache.mask = build_erase_mask(rect.x, rect.y, rect.w, rect.h, w, h);
    cache.width = w;
    cache.height = h;
  }
  // Pixel k has its red at k, its green at plane + k and its blue at 2 * plane + k: two pixels R0
  // G0 B0 R1 G1 B1 become R0 R1 G0 G1 B0 B1.
  std::vector<std::uint8_t> planar(plane * 3);
  const std::uint8_t* px = rgb.data();
  for (std::size_t k = 0; k < plane; ++k) {
    planar[k] = px[k * 3];
    planar[plane + k] = px[k * 3 + 1];
    planar[2 * plane + k] = px[k * 3 + 2];
  }
  if (times) times->decode += since(t0);
  TOLVANE_TRY_ASSIGN(auto image_tensor,
      ort::Value::tensor(std::move(planar), {1, 3, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)}));
  // The mask is passed without std::move, unlike the image, because the cache must still hold it
  // for the next frame.
  TOLVANE_TRY_ASSIGN(auto mask_tensor,
      ort::Value::tensor(cache.mask, {1, 1, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)}));
  // Inputs are bound by position, image first and mask second, whatever names the model gives
  // them. This check and the next must precede the run, which indexes both name lists.
  if (session.input_names().size() < 2)
    return fail("Unexpected MI-GAN input count: " + std::to_string(session.input_names().size()) +
                " (expected 2: image + mask)");
  if (session.output_names().empty()) return fail("MI-GAN has no output node");
  t0 = Clock::now();
  auto outputs = session.run({{session.input_names()[0], &image_tensor}, {session.input_names()[1], &mask_tensor}},
                             {session.output_names()[0]});
  if (times) times->model += since(t0);
  TOLVANE_TRY(outputs);
  TOLVANE_TRY_ASSIGN(auto info, outputs->front().info());
  std::uint64_t count = 1;
  // A negative dimension turns the count into zero, and the later factors leave it there, so such
  // a shape ends in the size error below.
  for (std::int64_t d : info.shape) count = d < 0 ? 0 : count * static_cast<std::uint64_t>(d);
  TOLVANE_TRY_ASSIGN(auto values, outputs->front().uint8s());
  // Both the declared shape and the real number of bytes must match, since the loop below reads
  // three full planes through a raw pointer.
  if (count != 3 * plane || values.size() != 3 * plane)
    return fail("MI-GAN 输出尺寸异常：得到 " + std::to_string(count) + " 期望 " + std::to_string(3 * plane));
  const std::uint8_t* o = values.data();
  FilledFrame filled{w, h, std::vector<std::uint8_t>(plane * 3)};
  std::uint8_t* dst = filled.rgb.data();
  for (std::size_t k = 0; k < plane; ++k) {
    dst[k * 3] = o[k];
    dst[k * 3 + 1] = o[plane + k];
    dst[k * 3 + 2] = o[2 * plane + k];
  }
  return filled;
}

// Runs the whole command. The many early returns depend on destructors for tidying up, above all
// on TempOutput, so the order in which the locals are declared matters.
Result<std::string> erase_clip(const clip_tools::reframe::ToolEnv& env, const EraseRequest& req, EraseTimes* times) {
  const fs::path source = media::real_path(req.path);
  std::error_code ec;
  if (!fs::exists(source, ec)) return fail("源文件不存在");
  const MaskRect& m = req.mask;
  // The rectangle may reach past the picture as long as part of it lies inside: x = -0.2 with w =
  // 0.5 passes, x = 1 does not. The finite tests are needed because an infinite width would pass
  // the comparisons.
  const bool rect_ok = std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.w) && std::isfinite(m.h) &&
                       m.w > 0 && m.h > 0 && m.x < 1 && m.y < 1 && m.x + m.w > 0 && m.y + m.h > 0;
  if (!rect_ok) return fail("擦除区域无效（超出画面或大小为零）");
  if (req.out.find('\0') != std::string::npos) return fail("输出路径无效");
  // The path is made absolute because the temporary name built from it goes into the journal, and
  // clean_up_ended_tools removes absolute paths only.
  const fs::path out = req.out.empty() ? fs::path() : fs::absolute(fs::path(req.out), ec);
  if (out.empty() || out.filename().empty()) return fail("输出路径无效");
  if (same_file(source, out)) return fail("输出文件不能是源文件");
  platform::StoppedRunWatch watch(*env.tools.runner);
  // A copy of the tools whose runs pass through the watch, so that no_picture_failure can tell a
  // probe stopped by its time limit from a file without video.
  media::MediaTools probing = env.tools;
  probing.runner = &watch;
  const auto info = media::probe_video(probing, source);
  if (!info) return fail(clip_tools::reframe::no_picture_failure(env.tools, watch, source));
  if (info->duration && std::isfinite(req.start) && req.start >= *info->duration) return fail("剪辑区间超出文件范围");

  // The model is found and loaded before a process is started or a file reserved, so a missing
  // model leaves nothing to undo.
  const auto model = inference::models::installed_model_file(env.models, "migan", "migan.onnx");
  if (!model) return fail("擦除模型（MI-GAN）尚未下载。请在「设置」中下载后再试。");
  TOLVANE_TRY(inference::accel::ensure_onnx_runtime());
  TOLVANE_TRY_ASSIGN(auto options, ort::SessionOptions::create());
  TOLVANE_TRY(options.set_graph_optimization_level(ort::kOptimizeLayout));
  TOLVANE_TRY(options.set_intra_op_threads(4));
  auto session = ort::Session::from_file(*model, options);
  if (!session) return fail("加载 MI-GAN 失败：" + session.error());
  inference::accel::install_fast_exit();

  emit_progress(0, 1, "extract");
  const double span = req.end - req.start;
  // Ranges shorter than a tenth of a second, reversed ranges and NaN all become 0.1 seconds, since
  // a NaN comparison is false.
  const double duration = span > 0.1 ? span : 0.1;
  TOLVANE_TRY_ASSIGN(const double rate, probe_frame_rate(env.tools, source));
  // The encoder takes even sizes only: an odd last column or row is cropped away.
  const std::uint32_t width = info->width & ~1u, height = info->height & ~1u;
  if (width < 2 || height < 2) return fail("源文件画面太小，无法擦除");
  // Counts only what the source still holds: with 10 seconds of video, a start of 8 and a length
  // of 5, two seconds are shown.
  const double shown = info->duration ? std::clamp(*info->duration - req.start, 0.0, duration) : duration;
  // The small subtraction absorbs rounding noise, so 50.0000000001 counts as 50 frames and not 51.
  // At least one frame is expected, which keeps the progress total above zero.
  const std::uint64_t expected = std::max<std::uint64_t>(1, saturating_u64(std::ceil(shown * rate - 1e-6)));

  // The output must fit where it goes; frames are never written to disk.
  {
    std::error_code sec;
    // When the free space cannot be read the check is skipped and the run goes on.
    const auto space = fs::space(out.parent_path(), sec);
    const std::uint64_t need = erase_output_estimate(width, height, expected);
    if (!sec && space.available < need) {
      // The need is rounded up and the free space down, so the two figures in the message cannot
      // come out equal.
      return fail("输出文件夹空间不足：约需 " + std::to_string(need / 1000000 + 1) + " MB，仅剩 " +
                  std::to_string(space.available / 1000000) + " MB");
    }
  }

  // Frames on a constant grid of `rate` per second, placed by the source's own timestamps, so
  // that a variable-frame-rate source keeps its timing when re-encoded at that rate. They come
  // as raw RGB through a pipe, one at a time, as the model fills them.
  platform::Child::Spec dec;
  dec.options.argv = {env.tools.ffmpeg, "-v", "error", "-nostdin", "-ss", fixed(req.start, 3), "-protocol_whitelist",
                      "file", "-i", media::ffmpeg_input(source), "-t", fixed(duration, 3), "-map", "0:v:0", "-vsync",
                      "cfr", "-r", fixed(rate, 5), "-vf",
                      "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0", "-f", "rawvideo",
                      "-pix_fmt", "rgb24", "pipe:1"};
  // Both runs take as long as the stretch: they are stopped only when they stand still while
  // we wait on them.
  dec.options.stall_limit = env.tools.stall_limit;
  dec.stdout_mode = platform::Stdio::Pipe;
  // Nothing here reads the decoder's error output; an unread pipe could fill up and block it.
  dec.stderr_mode = platform::Stdio::Null;
  auto decoder = platform::Child::spawn(dec);
  if (!decoder) return fail("ffmpeg 启动失败（确认已安装 ffmpeg）：" + decoder.error());
  const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * 3;
  std::vector<std::uint8_t> frame(frame_bytes);
  // One whole frame from the decoder; false at its end.
  auto next_frame = [&]() -> bool {
    // One read from a pipe may return less than was asked for, hence the loop. Bytes of an
    // incomplete last frame are dropped, and the decoder's exit code then decides whether the run
    // failed.
    std::size_t got = 0;
    while (got < frame_bytes) {
      const std::size_t n = (*decoder)->read_some(reinterpret_cast<char*>(frame.data()) + got, frame_bytes - got);
      if (n == 0) return false;
      got += n;
    }
    return true;
  };

  // The temporary output is journalled before it exists, so that the next start removes it
  // should this run be killed before it is renamed or removed (the journal outlives it).
  TOLVANE_TRY_ASSIGN(auto local, env.dirs.local_data());
  const std::string stamp = platform::next_run_stamp();
  // Locals are destroyed in reverse order, so declaring the journal before `tmp` means the file is
  // removed before the journal goes.
  TOLVANE_TRY_ASSIGN(auto journal, platform::RunJournal::write(local / "erase", stamp, temp_beside(out, stamp)));
  TempOutput tmp;
  if (!reserve(temp_beside(out, stamp))) return fail("回编码失败");
  // Set only after the reservation succeeded; otherwise a return on failure would delete a file
  // that belongs to someone else.
  tmp.path = temp_beside(out, stamp);
  const bool audio = media::has_audio_stream(env.tools, source);
  emit_progress(0, expected, "inpaint");

  // The encoder starts with the first filled frame and takes every frame from its standard input
  // as it is filled.
  std::unique_ptr<platform::Child> encoder;
  // Keeps a copy of the encoder's options, because its Spec lives only inside the block that
  // starts it while encode_failure may need them later.
  platform::ProcessOptions encoder_options;
  const std::string source_text = media::lossy_utf8(source.native());
  // A run stopped by its limit says so instead of blaming the file.
  auto encode_failure = [&]() -> std::string {
    if (encoder && encoder->timed_out()) return "回编码失败：" + platform::timed_out_text(encoder_options, source_text);
    return "回编码失败";
  };
  double write = 0;
  MaskCache cache;
  std::size_t n = 0;
  for (;;) {
    auto t0 = Clock::now();
    if (!next_frame()) break;
    if (times) times->extract += since(t0);
    TOLVANE_TRY_ASSIGN(auto filled, inpaint_frame(*session, frame, width, height, m, cache, times));
    if (!encoder) {
      platform::Child::Spec spec;
      // Raw frames carry no header, so size, pixel format and rate must be stated and must match
      // what the decoder sends. The source is opened again as input 1 for its sound, with the same
      // start and length as the picture. "-y" is needed because the reserved file already exists.
      spec.options.argv = {env.tools.ffmpeg, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                           std::to_string(width) + "x" + std::to_string(height), "-framerate", fixed(rate, 5), "-i",
                           "pipe:0", "-ss", fixed(req.start, 3), "-protocol_whitelist", "file", "-i",
                           media::ffmpeg_input(source), "-t", fixed(duration, 3), "-map", "0:v"};
      // The question mark makes the sound mapping optional, and "-shortest" ends the file with the
      // shorter of picture and sound.
      if (audio) spec.options.argv.insert(spec.options.argv.end(), {"-map", "1:a:0?", "-c:a", "aac", "-b:a", "192k", "-shortest"});
      spec.options.argv.insert(spec.options.argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt",
                                                         "yuv420p", "-movflags", "+faststart", media::ffmpeg_input(tmp.path)});
      spec.options.stall_limit = env.tools.stall_limit;
      spec.stdout_mode = platform::Stdio::Null;
      spec.stderr_mode = platform::Stdio::Null;
      auto child = platform::Child::spawn(spec);
      if (!child) return fail("ffmpeg 启动失败：" + child.error());
      encoder = std::move(*child);
      encoder_options = spec.options;
    }
    // The encoder cuts its input into frames by the size it was started with, so one frame of
    // another size would shift all that follow.
    if (filled.width != width || filled.height != height) return fail("回编码失败");
    const auto w0 = Clock::now();
    const Status sent = encoder->write_stdin(
        std::string_view(reinterpret_cast<const char*>(filled.rgb.data()), filled.rgb.size()));
    write += since(w0);
    if (!sent) return fail(encode_failure());
    // Reports go out after frames 1, 5, 9 and so on, and at the expected count. The reported count
    // is capped so that it does not pass the total.
    ++n;
    // The expected count may be off by a frame at the end: the last report says how many came.
    if (n % 4 == 1 || n == expected) emit_progress(std::min<std::uint64_t>(n, expected), expected, "inpaint");
  }
  // The time limit is tested first because it gives the more precise message. A decoder that fails
  // after sending some frames still fails the run, so a shortened clip is not passed off as
  // complete.
  const int decoded = (*decoder)->wait();
  if ((*decoder)->timed_out()) return fail("拆帧失败：" + platform::timed_out_text(dec.options, source_text));
  if (n == 0) return fail(decoded != 0 ? "拆帧失败" : "未取到任何帧（区间无画面？）");
  if (decoded != 0) return fail("拆帧失败");
  if (n != expected) emit_progress(n, n, "inpaint");
  if (times) times->write += write;

  emit_progress(n, n, "encode");
  const auto t0 = Clock::now();
  // Closing the pipe is what tells the encoder that no more frames come; waiting before that would
  // block both sides. The encoder exists here because at least one frame was sent.
  encoder->close_stdin();
  const int code = encoder->wait();
  struct stat st {};
  // An exit code of 0 is not enough: the file was reserved empty, so a size of zero means that
  // nothing was written.
  if (code != 0 || ::stat(tmp.path.c_str(), &st) != 0 || st.st_size == 0) return fail(encode_failure());
  ::chmod(tmp.path.c_str(), 0644);  // the reserved name was private; the result is an ordinary file
  // The rename replaces an existing output in one step. When it fails, `kept` is still false and
  // the destructor removes the temporary file.
  fs::rename(tmp.path, out, ec);
  if (ec) return fail("回编码失败");
  tmp.kept = true;
  if (times) times->encode += since(t0);
  emit_progress(n, n, "done");
  return req.out;
}

}  // namespace tolvane::clip_tools::erase

namespace tolvane::clip_tools {

namespace fs = std::filesystem;

void clean_up_ended_tools(const platform::AppDirs& dirs) {
  auto local = dirs.local_data();
  if (!local) return;
  platform::sweep_ended_runs(*local / "reframe_work");
  // Only a file named as that erase's temporary output is removed, whatever the journal holds.
  platform::sweep_ended_runs(*local / "erase", [](const fs::path& tmp, std::string_view stamp) {
    const std::string name = tmp.filename().string();
    const std::string mark = erase::kTempMark + std::string(stamp);
    // The search runs from the end because the clip's own name may contain the mark. The stamp
    // must be followed by a dot or the end of the name, so stamp 12 does not match
    // ".clip.erase-123.mp4".
    const auto at = name.rfind(mark);
    const bool named = at != std::string::npos && at > 0 && name.front() == '.' &&
                       (at + mark.size() == name.size() || name[at + mark.size()] == '.');
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under that name is left in place.
    if (tmp.is_absolute() && named && fs::is_regular_file(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
  });
}

}  // namespace tolvane::clip_tools
