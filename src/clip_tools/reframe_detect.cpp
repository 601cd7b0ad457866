/*
 * Finds where the subject of a clip is, five times a second, by running an object detector over
 * frames that ffmpeg streams as PPM images. FrameReader parses and letterboxes them on its own
 * thread while reframe_detect runs the model on the caller's thread; a short bounded queue joins
 * the two. decode_yolox turns the model's output into boxes and subject_point reduces them to one
 * weighted point for each frame. Finished tracks are cached as JSON under a name hashed from path,
 * modification time and range.
 */
#include "clip_tools/reframe_detect.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "inference/accel.hpp"
#include "inference/ort.hpp"
#include "index/embedder.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"
#include "util/siphash.hpp"

namespace tolvane::clip_tools::reframe {
namespace {

namespace ort = inference::ort;
using util::json;
using util::ordered_json;

// The input side used when the model does not report a fixed height and width of its own.
constexpr std::int64_t kDefaultInput = 416;
// Must agree with "fps=5" in the ffmpeg command: sample times are computed from this step, not
// read from the stream.
constexpr double kSampleStep = 0.2;

// Writes the low byte first whatever the machine's byte order, so the hashed key comes out the
// same.
void append_le(std::string& bytes, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The limits are ±2^63. Cutting off there, and sending NaN to 0, avoids a cast that C++ leaves
// undefined.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string seconds3(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.000");
}

void emit_progress(std::uint64_t done, std::uint64_t total, const char* stage) {
  ordered_json p = ordered_json::object();
  p["done"] = done;
  p["total"] = total;
  p["stage"] = stage;
  platform::events::emit("reframe-progress", p);
}

// The answer when the detector cannot be used. A confidence of 0 marks both samples as having no
// subject, so reframe_clip reports "center".
RoiTrack centred_track(double duration) {
  RoiTrack t;
  t.samples.push_back({0, 0.5, 0.5, 0});
  t.samples.push_back({std::max(duration, 0.05), 0.5, 0.5, 0});
  return t;
}

// 1.1 seconds give 5.5 steps and so 6 frames. The 1e-9 keeps rounding noise from adding one to an
// exact multiple, and NaN or a length of zero or less counts as one frame.
std::size_t expected_frames(double duration) {
  const double n = std::ceil(duration / kSampleStep - 1e-9);
  if (!(n >= 1)) return 1;
  return n >= 1e9 ? std::size_t{1000000000} : static_cast<std::size_t>(n);
}

// A frame ready for the detector: its letterboxed input tensor and the unrounded size of the
// image inside it.
struct PreparedFrame {
  std::vector<float> tensor;
  double sw = 1, sh = 1;
  bool ok = false;  // false: nothing usable came (the frame gets the centre)
};

// Letterboxes an RGB frame into a [1, 3, in_h, in_w] BGR tensor of plain 0-255 values, the rest
// 114: scaled to fit with a triangle filter, in the top-left corner.
PreparedFrame prepare_frame(const index::embedder::RgbImage& image, std::int64_t in_w, std::int64_t in_h) {
  PreparedFrame f;
  if (image.width == 0 || image.height == 0) return f;
  const double wd = image.width, hd = image.height;
  // The smaller ratio makes the image fit both ways: 960 × 540 into 416 × 416 is scaled by 0.4333
  // to 416 × 234, and the rows below keep the value 114.
  double scale = std::min(static_cast<double>(in_w) / wd, static_cast<double>(in_h) / hd);
  if (std::isnan(scale)) scale = 1;
  auto scaled = [](double v) {
    const double r = std::round(v);
    if (!(r >= 1)) return std::uint32_t{1};
    return r >= 4294967295.0 ? std::uint32_t{0xFFFFFFFF} : static_cast<std::uint32_t>(r);
  };
  const std::size_t w = static_cast<std::size_t>(in_w), h = static_cast<std::size_t>(in_h);
  const std::size_t plane = w * h;
  f.tensor.assign(plane * 3, 114.0f);
  float* base = f.tensor.data();
  // The planes are passed in reverse, so red lands in the third and blue in the first, which gives
  // the BGR order.
  index::embedder::resize_into_planes(image, scaled(wd * scale), scaled(hd * scale), index::embedder::Filter::Triangle,
                               {base + 2 * plane, base + plane, base}, w, h);
  // decode_yolox divides by these to turn tensor pixels into fractions of the picture, so they
  // leave out the padding.
  f.sw = std::max(wd * scale, 1.0);
  f.sh = std::max(hd * scale, 1.0);
  f.ok = true;
  return f;
}

// Reads binary PPM frames ("P6", maxval 255) from a child's standard output on a thread of its
// own and prepares each for the detector, at most a few frames ahead of the consumer. The
// child belongs to the caller; the thread only reads from it.
class FrameReader {
 public:
  enum class Outcome { Ended, Failed };

  FrameReader(platform::Child& child, std::int64_t in_w, std::int64_t in_h)
      : child_(child), in_w_(in_w), in_h_(in_h), thread_([this] { run(); }) {}
  ~FrameReader() { (void)finish(); }  // joins the thread; the outcome is read by an earlier finish()
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame in stream order; nothing at the end of the stream.
  std::optional<PreparedFrame> next() {
    std::unique_lock l(mu_);
    // Frames still queued are handed out before the end is reported, because an empty queue is
    // tested separately after the wait.
    ready_.wait(l, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    PreparedFrame f = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return f;
  }

  // Stops reading (the child is killed when it has not ended by itself), waits for the thread
  // and the child: Failed when the child did not end with exit code 0 or sent something that is
  // not a frame stream.
  Outcome finish() {
    // The work is done once and later calls return the stored outcome, which lets the destructor
    // call this again after an explicit finish().
    if (!finished_) {
      finished_ = true;
      bool ended;
      {
        // The lock is released before the kill and the join, since the thread needs it to see
        // stop_. The notification wakes a thread waiting for room, and the kill frees one blocked
        // in a read; without both, the join could hang.
        std::lock_guard l(mu_);
        stop_ = true;
        ended = ended_;
      }
      room_.notify_all();
      if (!ended) child_.kill();
      thread_.join();
      code_ = child_.wait();
    }
    return code_ == 0 && !garbled_ ? Outcome::Ended : Outcome::Failed;
  }

 private:
  // Bounds the memory in use: at most three prepared frames wait in the queue, and one more may be
  // held by the thread.
  static constexpr std::size_t kAhead = 3;

  void run() {
    index::embedder::RgbImage image;
    for (;;) {
      const auto got = read_frame(image);
      if (got != Read::Frame) {
        // garbled_ and ended_ are set under one lock, so whoever sees the end also finds the right
        // reason for it.
        std::lock_guard l(mu_);
        garbled_ = got == Read::Garbled;
        ended_ = true;
        ready_.notify_all();
        return;
      }
      PreparedFrame f = prepare_frame(image, in_w_, in_h_);
      std::unique_lock l(mu_);
      room_.wait(l, [&] { return queue_.size() < kAhead || stop_; });
      if (stop_) {
        ended_ = true;
        ready_.notify_all();
        return;
      }
      queue_.push_back(std::move(f));
      ready_.notify_one();
    }
  }

  enum class Read { Frame, End, Garbled };

  // One byte of the stream; -1 at its end.
  int byte() {
    // The buffer is refilled only when it is used up, so bytes read past a header stay available
    // to read_frame.
    if (pos_ == len_) {
      len_ = child_.read_some(buf_.data(), buf_.size());
      pos_ = 0;
      if (len_ == 0) return -1;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  // A header number after white space and comments; nothing when there is none.
  std::optional<std::uint64_t> header_number() {
    int c = byte();
    for (;;) {
      if (c == '#') {
        while (c != '\n' && c != -1) c = byte();
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        c = byte();
      } else {
        break;
      }
    }
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    while (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing inside the loop stops a long run of digits before it can overflow. The limit also
      // lets width and height fit 32 bits and keeps width × height × 3 within a 64-bit size.
      if (v > 1'000'000) return std::nullopt;
      c = byte();
    }
    // Exactly one white-space byte ends a number; after maxval the pixels follow it.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    return v;
  }

  Read read_frame(index::embedder::RgbImage& image) {
    const int p = byte();
    // The stream may end only between frames. An end at any later byte makes the header or the
    // pixels incomplete and is reported as Garbled.
    if (p == -1) return Read::End;
    if (p != 'P' || byte() != '6') return Read::Garbled;
    const auto w = header_number();
    const auto h = header_number();
    const auto maxval = header_number();
    if (!w || !h || !maxval || *w == 0 || *h == 0 || *maxval != 255) return Read::Garbled;
    image.width = static_cast<std::uint32_t>(*w);
    image.height = static_cast<std::uint32_t>(*h);
    const std::size_t size = static_cast<std::size_t>(*w) * static_cast<std::size_t>(*h) * 3;
    image.pixels.resize(size);
    // The read that brought the header usually brought pixels too, and those are taken first.
    // After the 15 header bytes "P6\n960 540\n255\n", a full 65536-byte buffer still holds 65521
    // of the 1555200 pixel bytes. When a frame is smaller than the rest, pos_ stops at the next
    // header.
    std::size_t have = std::min(size, len_ - pos_);
    std::memcpy(image.pixels.data(), buf_.data() + pos_, have);
    pos_ += have;
    // The rest straight into the image.
    while (have < size) {
      const std::size_t got = child_.read_some(reinterpret_cast<char*>(image.pixels.data()) + have, size - have);
      if (got == 0) return Read::Garbled;  // cut off inside a frame
      have += got;
    }
    return Read::Frame;
  }

  platform::Child& child_;
  const std::int64_t in_w_, in_h_;
  // The buffer and its two positions are used by the reading thread alone and need no lock.
  std::vector<char> buf_ = std::vector<char>(1 << 16);
  std::size_t pos_ = 0, len_ = 0;
  // Guards queue_, ended_, stop_ and garbled_ while the thread runs; finish() reads garbled_
  // without it once the thread has been joined.
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<PreparedFrame> queue_;
  bool ended_ = false, stop_ = false, garbled_ = false;
  bool finished_ = false;
  int code_ = -1;
  std::thread thread_;  // last: started once everything above exists
};

// Takes a sample as an object or as an array of exactly four numbers. One bad sample makes
// read_track refuse the whole track.
std::optional<RoiSample> read_sample(const json& v) {
  RoiSample s;
  double* dst[] = {&s.t, &s.cx, &s.cy, &s.conf};
  const char* keys[] = {"t", "cx", "cy", "conf"};
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) {
      if (!v[i].is_number()) return std::nullopt;
      *dst[i] = v[i].get<double>();
    }
    return s;
  }
  if (!v.is_object()) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    auto it = v.find(keys[i]);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    *dst[i] = it->get<double>();
  }
  return s;
}

}  // namespace

ordered_json to_json(const RoiTrack& track) {
  ordered_json samples = ordered_json::array();
  for (const RoiSample& s : track.samples) {
    ordered_json o = ordered_json::object();
    o["t"] = s.t;
    o["cx"] = s.cx;
    o["cy"] = s.cy;
    o["conf"] = s.conf;
    samples.push_back(std::move(o));
  }
  ordered_json t = ordered_json::object();
  t["ver"] = track.ver;
  t["samples"] = std::move(samples);
  return t;
}

// Reads back what to_json wrote, or the same two values as an array. Whatever does not fit gives
// nothing, and reframe_detect then runs the detector again instead of failing.
std::optional<RoiTrack> read_track(std::string_view text) {
  static const util::JsonShape shape{{"ver", "samples"}, {}, nullptr};
  auto v = util::parse_json_shaped(text, shape);
  if (!v) return std::nullopt;
  const json* ver = nullptr;
  const json* samples = nullptr;
  if (v->is_array()) {
    if (v->size() != 2) return std::nullopt;
    ver = &(*v)[0];
    samples = &(*v)[1];
  } else if (v->is_object()) {
    auto a = v->find("ver");
    auto b = v->find("samples");
    if (a == v->end() || b == v->end()) return std::nullopt;
    ver = &*a;
    samples = &*b;
  } else {
    return std::nullopt;
  }
  // The range is tested before the conversion to 32 bits, which would otherwise wrap a large
  // number to a small one that might look current.
  if (!ver->is_number_unsigned() || ver->get<std::uint64_t>() > 0xFFFFFFFFull || !samples->is_array())
    return std::nullopt;
  RoiTrack t;
  t.ver = ver->get<std::uint32_t>();
  for (const json& e : *samples) {
    auto s = read_sample(e);
    if (!s) return std::nullopt;
    t.samples.push_back(*s);
  }
  return t;
}

std::uint64_t track_key(std::string_view path_text, const fs::path& file, double start, double end) {
  std::string bytes(path_text);
  // The byte 0xFF does not occur in UTF-8 text, so it marks clearly where the path ends and the
  // numbers begin.
  bytes.push_back(static_cast<char>(0xFF));
  std::uint64_t mtime = 0;
  struct stat st {};
  // The modification time gives a changed file a new key, at a resolution of one second. It counts
  // as 0 when the file cannot be examined.
  if (::stat(file.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  append_le(bytes, mtime, 8);
  // Times enter as whole milliseconds with the rest cut off, so ranges that differ by less may
  // share a key.
  append_le(bytes, static_cast<std::uint64_t>(saturating_i64(start * 1000.0)), 8);
  append_le(bytes, static_cast<std::uint64_t>(saturating_i64(end * 1000.0)), 8);
  // These two fixed numbers are part of the hashed bytes: changing either gives each clip a new
  // cache name and leaves the earlier files unread.
  append_le(bytes, 5, 8);
  append_le(bytes, 1, 4);
  return util::siphash13(bytes);
}

// Creates the cache folder on the way. Nothing is returned when that fails, and the caller then
// works without a cache.
std::optional<fs::path> track_cache_path(const platform::AppDirs& dirs, std::string_view path_text,
                                         const fs::path& file, double start, double end) {
  auto local = dirs.local_data();
  if (!local) return std::nullopt;
  const fs::path folder = *local / "reframe";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
  char name[32];
  // Sixteen hexadecimal digits and ".json" take 21 characters, which fits the buffer with its
  // final zero.
  std::snprintf(name, sizeof name, "%016llx.json",
                static_cast<unsigned long long>(track_key(path_text, file, start, end)));
  return folder / name;
}

Result<std::vector<fs::path>> list_frame_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  std::vector<fs::path> out;
  for (const auto& entry : it) {
    if (entry.path().extension() == ".png") out.push_back(entry.path());
  }
  // A directory is listed in no particular order, hence the sort. It compares text, so frame
  // numbers need leading zeros: "10.png" comes before "2.png".
  std::sort(out.begin(), out.end());
  return out;
}

// Called once probing has failed. Running ffprobe for its version alone shows whether the tool
// works at all; only then is the file blamed.
std::string no_picture_failure(const media::MediaTools& tools) {
  platform::ProcessOptions o;
  o.argv = {tools.ffprobe, "-version"};
  o.time_limit = tools.probe_limit;
  auto ran = tools.runner->run(o);
  if (!ran) return "ffmpeg 启动失败（确认已安装 ffmpeg）：" + ran.error();
  if (ran->timed_out) return platform::timed_out_text(o);
  return "源文件没有视频画面";
}

std::string no_picture_failure(const media::MediaTools& tools, const platform::StoppedRunWatch& watch, const fs::path& file) {
  // A stopped probe is reported first, since it says nothing about whether the file has a picture.
  if (const auto stopped = watch.stopped()) return platform::timed_out_text(*stopped, media::lossy_utf8(file.native()));
  return no_picture_failure(tools);
}

Result<std::vector<Detection>> decode_yolox(std::span<const float> out, std::int64_t width, std::int64_t height,
                                            double sw, double sh) {
  struct Point {
    double x, y, s;
  };
  std::vector<Point> grid;
  // The order of the points must match the rows of the model's output: stride 8 first, then 16 and
  // 32, each row by row. A 416 × 416 input gives 2704 + 676 + 169 = 3549 points.
  for (std::int64_t s : {8, 16, 32}) {
    for (std::int64_t y = 0; y < height / s; ++y)
      for (std::int64_t x = 0; x < width / s; ++x)
        grid.push_back({static_cast<double>(x), static_cast<double>(y), static_cast<double>(s)});
  }
  const std::size_t g = grid.size();
  // Each point needs at least six values: four for the box, one for the object score and one
  // class. At 85 values a point, 3549 points make 301665.
  if (out.empty() || g == 0 || out.size() % g != 0 || out.size() / g < 6) {
    return fail("YOLOX 输出尺寸异常：得到 " + std::to_string(out.size()) + " 个值，网格点 " + std::to_string(g));
  }
  const std::size_t k = out.size() / g;
  sw = std::max(sw, 1.0);
  sh = std::max(sh, 1.0);
  std::vector<Detection> found;
  for (std::size_t i = 0; i < g; ++i) {
    const float* r = out.data() + i * k;
    const float obj = r[4];
    if (!(obj >= 0.05f)) continue;  // NaN is skipped too
    // Starting from zero means that a NaN or negative class score cannot win; with no winner the
    // product below is 0 and the point is dropped.
    float best = 0;
    std::uint32_t cls = 0;
    for (std::size_t c = 5; c < k; ++c) {
      if (r[c] > best) {
        best = r[c];
        cls = static_cast<std::uint32_t>(c - 5);
      }
    }
    // Both scores must be good together: 0.6 × 0.5 = 0.3 falls short, 0.8 × 0.5 = 0.4 passes.
    const float score = obj * best;
    if (!(score >= 0.35f)) continue;
    const Point& p = grid[i];
    Detection d;
    // The centre is an offset from the grid point in units of the stride: r[0] = 0.5 at x = 10 and
    // stride 16 is pixel 168, or 0.404 of a width of 416.
    d.cx = (static_cast<double>(r[0]) + p.x) * p.s / sw;
    d.cy = (static_cast<double>(r[1]) + p.y) * p.s / sh;
    // Sizes come as logarithms in units of the stride, so r[2] = 0 means a box one stride wide.
    d.w = std::exp(static_cast<double>(r[2])) * p.s / sw;
    d.h = std::exp(static_cast<double>(r[3])) * p.s / sh;
    // NaN would pass through std::clamp unchanged and spoil the averages later, while an infinite
    // size is simply clamped to 1.
    if (std::isnan(d.cx) || std::isnan(d.cy) || std::isnan(d.w) || std::isnan(d.h)) continue;
    d.cx = std::clamp(d.cx, 0.0, 1.0);
    d.cy = std::clamp(d.cy, 0.0, 1.0);
    d.w = std::clamp(d.w, 0.0, 1.0);
    d.h = std::clamp(d.h, 0.0, 1.0);
    d.score = score;
    d.cls = cls;
    found.push_back(d);
  }
  // Suppression is greedy and relies on the best box coming first. The stable sort keeps equal
  // scores in grid order, so the result is repeatable.
  std::stable_sort(found.begin(), found.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
  auto overlap = [](const Detection& a, const Detection& b) {
    const double ix = std::max(0.0, std::min(a.cx + a.w / 2, b.cx + b.w / 2) - std::max(a.cx - a.w / 2, b.cx - b.w / 2));
    const double iy = std::max(0.0, std::min(a.cy + a.h / 2, b.cy + b.h / 2) - std::max(a.cy - a.h / 2, b.cy - b.h / 2));
    const double inter = ix * iy;
    // Shared area over joint area: two 0.2 × 0.2 boxes set 0.05 apart share 0.03 of 0.05, which is
    // 0.6 and enough to drop the weaker one.
    const double denom = a.w * a.h + b.w * b.h - inter;
    return denom > 0 ? inter / denom : 0.0;
  };
  std::vector<Detection> kept;
  for (const Detection& d : found) {
    bool suppressed = false;
    for (const Detection& k2 : kept) {
      if (k2.cls == d.cls && overlap(k2, d) > 0.5) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(d);
  }
  return kept;
}

// Persons, taken as class 0, go before other objects and are averaged by area times score. A 0.2 ×
// 0.5 box at cx 0.3 with score 0.8 weighs 0.08, a 0.1 × 0.2 box at 0.8 with score 0.5 weighs 0.01,
// and the point lands at 0.356.
RoiSample subject_point(const std::vector<Detection>& kept, double t) {
  double wsum = 0, xsum = 0, ysum = 0, best_person = 0;
  bool persons = false;
  for (const Detection& d : kept) {
    if (d.cls != 0) continue;
    persons = true;
    // The floor on the area gives a box clamped to zero size some weight, so wsum does not become
    // zero because of it.
    const double w = std::max(d.w * d.h, 0.0001) * d.score;
    wsum += w;
    xsum += w * d.cx;
    // Aims above the middle of the box by 8% of its height: a centre of 0.5 and a height of 0.5
    // give 0.46.
    ysum += w * (d.cy - 0.08 * d.h);
    best_person = std::max(best_person, d.score);
  }
  if (persons && wsum > 0) {
    return {t, std::clamp(xsum / wsum, 0.0, 1.0), std::clamp(ysum / wsum, 0.0, 1.0), best_person};
  }
  if (!kept.empty()) {
    const Detection* best = &kept.front();
    // Without a person the single best object is taken, and on equal scores the later one wins.
    for (const Detection& d : kept) {
      if (d.score >= best->score) best = &d;
    }
    return {t, best->cx, best->cy, best->score};
  }
  return {t, 0.5, 0.5, 0};
}

// Answers from the cache when it can, otherwise samples the clip and runs the model on each frame.
// A detector that cannot be set up gives a centred track, while a failure to decode the video is
// an error.
Result<RoiTrack> reframe_detect(const ToolEnv& env, std::string_view path_text, double start, double duration,
                                bool still) {
  const fs::path file = media::real_path(path_text);
  if (still) duration = kSampleStep;  // one picture, one sample
  const double end = start + duration;
  // Looked up before the model is loaded, so a cached clip needs neither the model nor the
  // runtime. A track with another `ver` is detected again.
  if (auto cached = track_cache_path(env.dirs, path_text, file, start, end)) {
    if (auto text = util::read_file(*cached)) {
      if (auto track = read_track(*text); track && track->ver == 1) return *track;
    }
  }

  const auto model = inference::models::installed_model_file(env.models, "yolox", "yolox.onnx");
  if (!model || !inference::accel::ensure_onnx_runtime()) return centred_track(duration);
  auto options = ort::SessionOptions::create();
  if (!options || !options->set_graph_optimization_level(ort::kOptimizeLayout) || !options->set_intra_op_threads(4))
    return centred_track(duration);
  auto session = ort::Session::from_file(*model, *options);
  if (!session) return centred_track(duration);
  inference::accel::install_fast_exit();

  TOLVANE_TRY_ASSIGN(auto local, env.dirs.local_data());
  emit_progress(0, 1, "extract");

  std::int64_t in_w = kDefaultInput, in_h = kDefaultInput;
  if (auto info = session->input_info(0); info && *info && (*info)->shape.size() >= 4) {
    const auto& shape = (*info)->shape;
    // Height comes before width in the shape. Dimensions the model leaves open are not positive,
    // and then both defaults stay.
    if (shape[2] > 0 && shape[3] > 0) {
      in_h = shape[2];
      in_w = shape[3];
    }
  }

  // The sampled frames stream from one ffmpeg as raw RGB while the detector works on the frame
  // before: a reader thread letterboxes each into its input tensor, a few frames ahead.
  platform::Child::Spec spec;
  // A still is one frame: decoded upright by our own readers (HEIF, EXIF orientation) into a
  // work folder, as the export renders it, and read once.
  std::optional<platform::WorkFolder> still_folder;
  if (still) {
    TOLVANE_TRY_ASSIGN(auto folder, platform::WorkFolder::make(local / "reframe_work"));
    still_folder.emplace(std::move(folder));
    const fs::path picture = still_folder->path() / "still.png";
    if (!media::render_still(env.tools, file, picture, 2160)) return fail("重构图：未取到任何帧");
    // The filter limits the width to 960 without enlarging smaller pictures, and -2 keeps the
    // proportions with an even height: 1920 × 1080 becomes 960 × 540.
    spec.options.argv = {env.tools.ffmpeg, "-v", "error", "-nostdin", "-protocol_whitelist", "file", "-i",
                         media::ffmpeg_input(picture), "-frames:v", "1", "-vf", "scale='min(960,iw)':-2", "-f",
                         "image2pipe", "-c:v", "ppm", "-pix_fmt", "rgb24", "pipe:1"};
  } else {
    // Two decoding threads keep ahead of the detector without taking the cores it runs on.
    spec.options.argv = {env.tools.ffmpeg, "-v", "error", "-nostdin", "-threads", "2", "-ss", seconds3(start),
                         "-protocol_whitelist", "file", "-i", media::ffmpeg_input(file), "-filter_threads", "1", "-t",
                         seconds3(duration), "-vf", "fps=5,scale='min(960,iw)':-2", "-vsync", "0", "-f", "image2pipe",
                         "-c:v", "ppm", "-pix_fmt", "rgb24", "pipe:1"};
  }
  // As long as the clip: stopped only when it stands still while the reader waits on it.
  spec.options.stall_limit = env.tools.stall_limit;
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  auto child = platform::Child::spawn(spec);
  if (!child) return fail("ffmpeg 启动失败（确认已安装 ffmpeg）：" + child.error());
  (*child)->close_stdin();
  // Declared after the child, so an early return destroys the reader first and joins its thread
  // while the child still exists.
  FrameReader reader(**child, in_w, in_h);

  // The frame count is known only when the stream ends; until then the events count the frames
  // that five a second over the clip give.
  const std::size_t expected = expected_frames(duration);
  emit_progress(0, expected, "detect");
  const bool runnable = !session->input_names().empty() && !session->output_names().empty();
  double model_time = 0;
  RoiTrack track;
  std::size_t n = 0;
  std::size_t shown_done = 0, shown_total = expected;
  while (auto frame = reader.next()) {
    // Times count from the start of the clip, not of the file: the eighth frame, n = 7, is at 1.4
    // seconds.
    const double t = static_cast<double>(n) * kSampleStep;
    RoiSample sample{t, 0.5, 0.5, 0};
    if (frame->ok && runnable) {
      auto input = ort::Value::tensor(std::move(frame->tensor), {1, 3, in_h, in_w});
      if (input) {
        const auto t0 = std::chrono::steady_clock::now();
        auto outputs = session->run({{session->input_names()[0], &*input}}, {session->output_names()[0]});
        model_time += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (outputs && !outputs->empty()) {
          if (auto values = outputs->front().floats()) {
            // A model whose output does not fit the grid is the wrong model, not a bad frame.
            TOLVANE_TRY_ASSIGN(auto kept, decode_yolox(*values, in_w, in_h, frame->sw, frame->sh));
            sample = subject_point(kept, t);
          }
        }
      }
    }
    // A frame that could not be analysed still adds its centred sample, so the count and the times
    // stay in step with the stream.
    track.samples.push_back(sample);
    ++n;
    if ((n - 1) % 4 == 0) {
      // The total grows with the count when more frames arrive than the duration suggested.
      shown_total = std::max(expected, n);
      emit_progress(n, shown_total, "detect");
      shown_done = n;
    }
  }
  // next() does not tell a normal end from a failure. finish() waits for the child and gives the
  // outcome, so it comes before the tests below.
  const auto outcome = reader.finish();
  if (env.model_seconds) *env.model_seconds = model_time;
  if ((*child)->timed_out())
    return fail("重构图：拆帧失败：" + platform::timed_out_text(spec.options, media::lossy_utf8(file.native())));
  if (outcome == FrameReader::Outcome::Failed) return fail("重构图：拆帧失败");
  if (n == 0) return fail("重构图：未取到任何帧");
  if (shown_done != n || shown_total != n) emit_progress(n, n, "detect");

  // A track without a subject is returned but not cached, so the next request for the clip runs
  // the detector again.
  const bool found = std::any_of(track.samples.begin(), track.samples.end(), [](const RoiSample& s) { return s.conf > 0; });
  if (found) {
    if (auto cached = track_cache_path(env.dirs, path_text, file, start, end))
      (void)util::write_file_atomic(*cached, util::dump_compact(to_json(track)));  // a cache: detected again
  }
  emit_progress(n, n, "done");
  return track;
}

}  // namespace tolvane::clip_tools::reframe
