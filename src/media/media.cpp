#include "media/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

// stb is compiled privately into this file (static functions), so another module that embeds
// it too cannot clash at link time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_DEPRECATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "util/files.hpp"

namespace tolvane::media {
namespace {

constexpr const char* kLogTarget = util::log_target::kMedia;

std::mutex& tools_mutex() {
  static std::mutex mu;
  return mu;
}
MediaTools& tools_slot() {
  static MediaTools tools = MediaTools::from_path();
  return tools;
}

// Runs a helper program with its standard input closed; nothing when it cannot be started.
std::optional<platform::ProcessOutput> run(const MediaTools& tools, const std::string& program,
                                           std::vector<std::string> args, std::string* start_error = nullptr) {
  platform::ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program);
  for (auto& a : args) options.argv.push_back(std::move(a));
  auto out = tools.runner->run(options);
  if (!out) {
    if (start_error) *start_error = out.error();
    return std::nullopt;
  }
  return std::move(*out);
}

// A decimal number filling the whole text (an optional sign, digits with a fraction and an
// exponent, inf, infinity or nan), nothing otherwise.
std::optional<double> parse_f64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unicode White_Space, as a UTF-8 prefix length at `s` (0 when none).
std::size_t white_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  static constexpr std::array<std::string_view, 17> kSpaces = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
  for (auto sp : kSpaces)
    if (starts(sp)) return sp.size();
  if (starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) return 3;
  return 0;
}

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_len(s)) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const auto tail = s.substr(s.size() - len);
      if (white_space_len(tail) == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// The frame-rate rule: "num/den" with both parts non-zero.
std::optional<double> parse_rate(const util::json& stream, const char* key) {
  auto text = util::get_string(stream, key);
  if (!text) return std::nullopt;
  const auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string_view all(*text);
  auto num = parse_f64(trim(all.substr(0, slash)));
  auto den = parse_f64(trim(all.substr(slash + 1)));
  if (!num || !den || *num == 0.0 || *den == 0.0) return std::nullopt;
  return *num / *den;
}

// A JSON integer that is not negative, as its low 32 bits.
std::optional<uint32_t> dimension(const util::json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint32_t>(static_cast<uint64_t>(v));
  }
  return std::nullopt;
}

// Whether a video stream is shown turned by 90 or 270 degrees: its display matrix ("rotation"
// in the side data), else the older "rotate" tag.
bool quarter_turned_stream(const util::json& stream) {
  std::optional<double> degrees;
  if (auto side = stream.find("side_data_list"); side != stream.end() && side->is_array()) {
    for (const auto& d : *side) {
      if (!d.is_object()) continue;
      auto r = d.find("rotation");
      if (r != d.end() && r->is_number()) {
        degrees = r->get<double>();
        break;
      }
    }
  }
  if (!degrees) {
    if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object())
      if (auto rotate = util::get_string(*tags, "rotate")) degrees = parse_f64(trim(*rotate));
  }
  if (!degrees || !std::isfinite(*degrees)) return false;
  const long quarter = std::lround(*degrees / 90.0);
  return std::fabs(*degrees - 90.0 * static_cast<double>(quarter)) < 1.0 && (quarter % 2) != 0;
}

std::vector<std::string> probe_input_args(const fs::path& path) {
  return {"-protocol_whitelist", "file", ffmpeg_input(path)};
}

// ---- images ----------------------------------------------------------------------------

struct SourceStamp {
  uint64_t size = 0;
  double mtime = 0;
};

std::optional<SourceStamp> source_stamp(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  return SourceStamp{static_cast<uint64_t>(st.st_size), settings::file_mtime_secs(source)};
}

std::string stamp_text(const SourceStamp& s) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, s.size);
  *r.ptr++ = ' ';
  r = std::to_chars(r.ptr, buf + sizeof buf, s.mtime);
  return std::string(buf, r.ptr) + "\n";
}

std::optional<SourceStamp> read_stamp(const fs::path& destination) {
  const fs::path p = stamp_path(destination);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[96];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  SourceStamp s;
  const auto size_part = text.substr(0, space);
  const auto [p1, e1] = std::from_chars(size_part.data(), size_part.data() + size_part.size(), s.size);
  if (e1 != std::errc() || p1 != size_part.data() + size_part.size()) return std::nullopt;
  auto m = parse_f64(text.substr(space + 1));
  if (!m) return std::nullopt;
  s.mtime = *m;
  return s;
}

bool stamp_matches(const SourceStamp& a, const SourceStamp& b) {
  return a.size == b.size && std::fabs(a.mtime - b.mtime) <= 0.5;
}

bool current_for(const SourceStamp& now, const fs::path& destination) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  auto stamp = read_stamp(destination);
  return stamp && stamp_matches(*stamp, now);
}

// A fresh name beside `destination` with the same extension (ffmpeg and the encoder choose the
// format from it): "<stem>.tmp-<pid>-<n><ext>".
fs::path temp_name(const fs::path& destination) {
  static std::atomic<uint64_t> counter{0};
  const std::string name = destination.stem().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + destination.extension().string();
  return destination.parent_path() / name;
}

bool non_empty_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Moves a finished temporary image over the destination and records which source state it
// shows. The old stamp goes first, so a crash in between leaves an image without a stamp,
// which is simply made again.
bool publish(const fs::path& tmp, const fs::path& destination, const SourceStamp& stamp) {
  std::error_code ec;
  fs::remove(stamp_path(destination), ec);
  fs::rename(tmp, destination, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  (void)util::write_file(stamp_path(destination), stamp_text(stamp));  // no stamp: made again
  return true;
}

// Triangle (bilinear) filter weights for resampling `in` samples to `out`: the kernel is
// widened by the reduction ratio, so downscaling averages every source sample.
struct AxisWeights {
  std::vector<uint32_t> left;          // first source sample of each output sample
  std::vector<uint32_t> count;         // number of source samples
  std::vector<std::vector<float>> w;   // normalised weights
};

AxisWeights triangle_weights(uint32_t in, uint32_t out) {
  AxisWeights a;
  a.left.resize(out);
  a.count.resize(out);
  a.w.resize(out);
  const double ratio = static_cast<double>(in) / out;
  const double sratio = std::max(ratio, 1.0);
  const double support = 1.0 * sratio;
  for (uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * ratio;
    const long left = std::clamp<long>(static_cast<long>(std::floor(center - support)), 0, static_cast<long>(in) - 1);
    const long right = std::clamp<long>(static_cast<long>(std::ceil(center + support)), left + 1, static_cast<long>(in));
    const double c = center - 0.5;
    std::vector<float>& ws = a.w[o];
    ws.resize(static_cast<std::size_t>(right - left));
    double sum = 0;
    for (long i = left; i < right; ++i) {
      const double x = std::fabs((static_cast<double>(i) - c) / sratio);
      const double w = x < 1.0 ? 1.0 - x : 0.0;
      ws[static_cast<std::size_t>(i - left)] = static_cast<float>(w);
      sum += w;
    }
    if (sum > 0)
      for (auto& w : ws) w = static_cast<float>(w / sum);
    a.left[o] = static_cast<uint32_t>(left);
    a.count[o] = static_cast<uint32_t>(right - left);
  }
  return a;
}

// Resizes 8-bit RGB pixels with the triangle filter: the vertical pass (streaming whole
// source rows), then the horizontal one.
std::vector<unsigned char> resize_triangle(const unsigned char* pixels, uint32_t w, uint32_t h, uint32_t nw,
                                           uint32_t nh) {
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  // At the same size every output pixel has the weights 0, 1, 0 on its own source pixel: the
  // result is the input, so the two passes are skipped.
  if (nw == w && nh == h) return std::vector<unsigned char>(pixels, pixels + row * h);
  const AxisWeights vert = triangle_weights(h, nh);
  std::vector<float> tmp(row * nh, 0.0f);
  for (uint32_t o = 0; o < nh; ++o) {
    float* acc = tmp.data() + row * o;
    for (uint32_t k = 0; k < vert.count[o]; ++k) {
      const float wt = vert.w[o][k];
      const unsigned char* src = pixels + row * (vert.left[o] + k);
      for (std::size_t x = 0; x < row; ++x) acc[x] += wt * static_cast<float>(src[x]);
    }
  }
  const AxisWeights horiz = triangle_weights(w, nw);
  std::vector<unsigned char> out(static_cast<std::size_t>(nw) * nh * 3);
  for (uint32_t y = 0; y < nh; ++y) {
    const float* src = tmp.data() + row * y;
    unsigned char* dst = out.data() + static_cast<std::size_t>(nw) * 3 * y;
    for (uint32_t o = 0; o < nw; ++o) {
      float acc[3] = {0, 0, 0};
      const float* s0 = src + static_cast<std::size_t>(horiz.left[o]) * 3;
      for (uint32_t k = 0; k < horiz.count[o]; ++k)
        for (int ch = 0; ch < 3; ++ch) acc[ch] += horiz.w[o][k] * s0[k * 3 + ch];
      for (int ch = 0; ch < 3; ++ch)
        dst[o * 3 + ch] = static_cast<unsigned char>(std::clamp(std::lround(acc[ch]), 0L, 255L));
    }
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A decoded picture: 8-bit RGB rows, no padding.
struct Picture {
  std::vector<unsigned char> rgb;
  uint32_t w = 0;
  uint32_t h = 0;
};

// The first bytes of a file, at most `n`.
std::string head_bytes(const fs::path& path, std::size_t n) {
  std::string out(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// HEIF/HEIC (and AVIF) by content: phones and converters often give these files other
// extensions, and some ".heic" files are JPEGs.
bool is_heif_file(const fs::path& path) {
  const std::string head = head_bytes(path, 64);
  if (head.size() < 12) return false;
  return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int>(head.size())) ==
         heif_filetype_yes_supported;
}

void init_heif() {
  static std::once_flag once;
  std::call_once(once, [] { (void)heif_init(nullptr); });  // a failure fails each decode after it
}

// The primary image of a HEIF file, opened for reading; frees everything it holds.
struct HeifFile {
  heif_context* ctx = nullptr;
  heif_image_handle* handle = nullptr;
  std::string error;

  explicit HeifFile(const fs::path& path) {
    init_heif();
    ctx = heif_context_alloc();
    if (!ctx) {
      error = "libheif could not start";
      return;
    }
    heif_error err = heif_context_read_from_file(ctx, path.c_str(), nullptr);
    if (err.code == heif_error_Ok) err = heif_context_get_primary_image_handle(ctx, &handle);
    if (err.code != heif_error_Ok) {
      error = err.message ? err.message : "unreadable HEIF file";
      handle = nullptr;
    }
  }
  ~HeifFile() {
    if (handle) heif_image_handle_release(handle);
    if (ctx) heif_context_free(ctx);
  }
  HeifFile(const HeifFile&) = delete;
  HeifFile& operator=(const HeifFile&) = delete;
};

// Decodes the primary image with its rotation, mirroring and crop applied.
std::optional<Picture> decode_heif(const fs::path& path) {
  HeifFile file(path);
  if (!file.handle) return std::nullopt;
  heif_image* img = nullptr;
  const heif_error err =
      heif_decode_image(file.handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok || !img) return std::nullopt;
  struct Release {
    heif_image* p;
    ~Release() { heif_image_release(p); }
  } guard{img};
  const int w = heif_image_get_width(img, heif_channel_interleaved);
  const int h = heif_image_get_height(img, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* data = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
  if (!data || w <= 0 || h <= 0 || stride < w * 3) return std::nullopt;
  Picture pic;
  pic.w = static_cast<uint32_t>(w);
  pic.h = static_cast<uint32_t>(h);
  pic.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    std::memcpy(pic.rgb.data() + static_cast<std::size_t>(y) * w * 3, data + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(w) * 3);
  return pic;
}

std::optional<Picture> decode_stb(const fs::path& path) {
  int w = 0, h = 0, n = 0;
  unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (!pixels) return std::nullopt;
  struct Free {
    unsigned char* p;
    ~Free() { stbi_image_free(p); }
  } guard{pixels};
  if (w <= 0 || h <= 0) return std::nullopt;
  Picture pic;
  pic.w = static_cast<uint32_t>(w);
  pic.h = static_cast<uint32_t>(h);
  pic.rgb.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 3);
  return pic;
}

// Orientations 5 to 8 turn the picture by a quarter: its width and height trade places.
bool quarter_turn(int orientation) { return orientation >= 5 && orientation <= 8; }

// The picture as the viewer sees it under an EXIF Orientation: each output pixel is read from
// the stored pixel that the orientation puts there.
Picture apply_orientation(Picture in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const uint32_t W = in.w, H = in.h;
  Picture out;
  out.w = quarter_turn(orientation) ? H : W;
  out.h = quarter_turn(orientation) ? W : H;
  out.rgb.resize(in.rgb.size());
  for (uint32_t oy = 0; oy < out.h; ++oy) {
    for (uint32_t ox = 0; ox < out.w; ++ox) {
      uint32_t sx = ox, sy = oy;
      switch (orientation) {
        case 2: sx = W - 1 - ox; break;
        case 3: sx = W - 1 - ox; sy = H - 1 - oy; break;
        case 4: sy = H - 1 - oy; break;
        case 5: sx = oy; sy = ox; break;
        case 6: sx = oy; sy = H - 1 - ox; break;
        case 7: sx = W - 1 - oy; sy = H - 1 - ox; break;
        case 8: sx = W - 1 - oy; sy = ox; break;
      }
      std::memcpy(out.rgb.data() + (static_cast<std::size_t>(oy) * out.w + ox) * 3,
                  in.rgb.data() + (static_cast<std::size_t>(sy) * W + sx) * 3, 3);
    }
  }
  return out;
}

// The ffmpeg filter that shows a picture stored under an EXIF Orientation upright.
std::string orientation_filter(int orientation) {
  switch (orientation) {
    case 2: return "hflip,";
    case 3: return "hflip,vflip,";
    case 4: return "vflip,";
    case 5: return "transpose=cclock_flip,";
    case 6: return "transpose=clock,";
    case 7: return "transpose=clock_flip,";
    case 8: return "transpose=cclock,";
    default: return "";
  }
}

// Decodes, scales and saves a photo to `tmp` (format from the destination's extension), upright.
bool encode_photo(const fs::path& source, const fs::path& destination, const fs::path& tmp, uint32_t max_height) {
  const bool heif = is_heif_file(source);
  auto decoded = heif ? decode_heif(source) : decode_stb(source);
  if (!decoded) return false;
  const int orientation = heif ? 1 : photo_orientation(source);
  // Scaled to the upright size first, turned afterwards: the turn then moves the fewest pixels.
  const bool turned = quarter_turn(orientation);
  const uint32_t uw = turned ? decoded->h : decoded->w, uh = turned ? decoded->w : decoded->h;
  const uint32_t nh = std::max<uint32_t>(1, std::min(uh, max_height));
  const uint32_t nw = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(uw) * nh / uh));
  Picture scaled;
  scaled.w = turned ? nh : nw;
  scaled.h = turned ? nw : nh;
  scaled.rgb = resize_triangle(decoded->rgb.data(), decoded->w, decoded->h, scaled.w, scaled.h);
  decoded.reset();
  const Picture upright = apply_orientation(std::move(scaled), orientation);
  const std::string ext = lower_ascii(destination.extension().string());
  int ok = 0;
  if (ext == ".jpg" || ext == ".jpeg")
    ok = stbi_write_jpg(tmp.c_str(), static_cast<int>(nw), static_cast<int>(nh), 3, upright.rgb.data(), 75);
  else if (ext == ".png")
    ok = stbi_write_png(tmp.c_str(), static_cast<int>(nw), static_cast<int>(nh), 3, upright.rgb.data(),
                        static_cast<int>(nw * 3));
  if (!ok) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  }
  return non_empty_file(tmp);
}

// Seconds with exactly two decimals and a point, whatever the process locale says.
std::string format_seek(double seek) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seek, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "0.00";
  return std::string(buf, end);
}

// Why ffmpeg wrote no picture: its own message, else what its ending says. It ends well and
// says nothing when no frame lies where it looked.
std::string ffmpeg_failure(const platform::ProcessOutput& out, std::optional<double> seek, bool looked_at_end) {
  std::string err(trim(lossy_utf8(out.err)));
  if (!err.empty()) return err;
  if (out.term_signal != 0) return "ffmpeg was ended by signal " + std::to_string(out.term_signal);
  if (out.exit_code != 0) return "ffmpeg ended with exit code " + std::to_string(out.exit_code);
  if (seek && *seek > 0)
    return "the video has no frame from " + format_seek(*seek) + " s on" + (looked_at_end ? ", nor in its last 3 seconds" : "");
  return "the video has no frame that ffmpeg can decode";
}

// A thumbnail failure is logged once per file and reason while the program runs: every scan
// tries the file again, and would otherwise repeat the line.
void warn_thumbnail_failure(const std::string& source, const std::string& why) {
  static std::mutex mu;
  static std::unordered_set<std::string> logged;
  {
    std::lock_guard lock(mu);
    if (!logged.insert(source + '\0' + why).second) return;
  }
  util::applog::logger(kLogTarget)->warn("make_thumbnail failed for {}: {}", source, why);
}

// Runs ffmpeg for one frame into `tmp`; true when it wrote it. `filter` goes before the scaling.
// A filter that turns the picture is its only turn: ffmpeg's own turning by the JPEG's EXIF
// orientation is off, or such a picture would be turned twice.
// With `any_frame`, when nothing lies at or after the seek (a clip of a single frame, a length
// that overstates the frames), the clip's last frame is taken.
bool ffmpeg_frame(const MediaTools& tools, const fs::path& source, const fs::path& tmp, std::optional<double> seek,
                  uint32_t height, const std::string& filter = {}, bool any_frame = false) {
  auto attempt = [&](std::vector<std::string> position, bool last_frame) {
    std::vector<std::string> args = {"-v", "error", "-y"};
    if (!filter.empty()) args.push_back("-noautorotate");
    args.insert(args.end(), position.begin(), position.end());
    args.insert(args.end(), {"-protocol_whitelist", "file", "-i", ffmpeg_input(source)});
    // Without a frame limit every frame is written over the last one, so the last remains.
    if (!last_frame) args.insert(args.end(), {"-frames:v", "1"});
    args.insert(args.end(), {"-vf", filter + "scale=-1:" + std::to_string(height), "-q:v", "4", "-update", "1",
                             ffmpeg_input(tmp)});
    std::string start_error;
    auto out = run(tools, tools.ffmpeg, std::move(args), &start_error);
    if (!out) {
      util::applog::logger(kLogTarget)->warn("make_thumbnail could not spawn ffmpeg for {}: {}",
                                             lossy_utf8(source.native()), start_error);
    }
    return out;
  };
  std::vector<std::string> position;
  if (seek) position = {"-ss", format_seek(*seek)};
  auto out = attempt(position, false);
  if (!out) return false;
  if (out->exit_code == 0 && non_empty_file(tmp)) return true;
  const bool at_end = any_frame && out->exit_code == 0 && seek && *seek > 0;
  if (at_end) {
    auto last = attempt({"-sseof", "-3"}, true);
    if (!last) return false;
    if (last->exit_code == 0 && non_empty_file(tmp)) return true;
  }
  std::error_code ec;
  fs::remove(tmp, ec);
  warn_thumbnail_failure(lossy_utf8(source.native()), ffmpeg_failure(*out, seek, at_end));
  return false;
}

bool copy_file_to(const fs::path& source, const fs::path& tmp) {
  std::error_code ec;
  if (!fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// ---- recorded date ----------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// An unsigned decimal field at [begin, end): digits, with one leading "+" tolerated.
std::optional<unsigned> field(std::string_view s, std::size_t begin, std::size_t end) {
  if (end > s.size()) return std::nullopt;
  if (is_continuation(static_cast<unsigned char>(s[begin]))) return std::nullopt;
  if (end < s.size() && is_continuation(static_cast<unsigned char>(s[end]))) return std::nullopt;
  std::string_view f = s.substr(begin, end - begin);
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : f) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Exiv2 set-up, once: no warnings on standard error for damaged files, and HEIF/AVIF
// (ISO base media) containers read too, so phone photos give their capture dates.
void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // The XMP parser's set-up is not thread-safe; photos are read from many threads at once.
    Exiv2::XmpParser::initialize();
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);
#endif
  });
}

}  // namespace

// ---- tools ------------------------------------------------------------------------------

MediaTools MediaTools::from_path() {
  MediaTools t;
  const char* path = ::getenv("PATH");
  const std::string path_var = path ? path : "";
  if (auto p = platform::find_program("ffprobe", path_var)) t.ffprobe = p->string();
  if (auto p = platform::find_program("ffmpeg", path_var)) t.ffmpeg = p->string();
  return t;
}

MediaTools default_media_tools() {
  std::lock_guard lock(tools_mutex());
  return tools_slot();
}

void set_default_media_tools(MediaTools tools) {
  std::lock_guard lock(tools_mutex());
  tools_slot() = std::move(tools);
}

std::string ffmpeg_input(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  return "file:" + abs.string();
}

// ---- text -------------------------------------------------------------------------------

namespace {

// Length of the valid UTF-8 sequence at s[i], or, when it is invalid, minus the length of its
// maximal invalid prefix (the part one U+FFFD replaces).
long utf8_sequence(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) return -static_cast<long>(k);
    const auto cc = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return -static_cast<long>(k);
  }
  return static_cast<long>(len);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const long n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// ---- kinds and probes -------------------------------------------------------------------

std::optional<std::string> media_kind(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  ext = lower_ascii(std::move(ext));
  static constexpr std::array<std::string_view, 9> kImage = {"jpg", "jpeg", "png", "webp", "gif",
                                                            "bmp", "tif",  "tiff", "heic"};
  static constexpr std::array<std::string_view, 11> kClip = {"mp4", "mov", "mkv", "webm", "avi", "m4v",
                                                           "wmv", "flv", "mpg", "mpeg", "ogv"};
  if (std::find(kImage.begin(), kImage.end(), ext) != kImage.end()) return "image";
  if (std::find(kClip.begin(), kClip.end(), ext) != kClip.end()) return "clip";
  return std::nullopt;
}

namespace {

// Rates cameras record at: an average elsewhere comes from variable-rate material.
bool common_rate(double r) {
  static constexpr double kRates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 48, 50, 60000.0 / 1001, 60,
                                      100, 120000.0 / 1001, 120, 240};
  for (double c : kRates)
    if (std::fabs(r - c) < 0.01) return true;
  return false;
}

// ffprobe's format names of single pictures: the image2 demuxer, the "<codec>_pipe" ones, GIF.
bool picture_format(std::string_view name) {
  return name == "image2" || name == "gif" || (name.size() > 5 && name.ends_with("_pipe"));
}

}  // namespace

bool is_still_image(const fs::path& path, const std::optional<VideoInfo>& probe) {
  if (media_kind(path) == std::optional<std::string>("image")) return true;
  if (probe && probe->picture) return true;
  return is_heif_file(path);
}

std::optional<VideoInfo> parse_probe_output(std::string_view out) {
  auto doc = util::parse_json(out);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto streams = doc->find("streams");
  if (streams == doc->end() || !streams->is_array() || streams->empty()) return std::nullopt;
  const util::json* video = nullptr;
  for (const auto& s : *streams) {
    if (util::get_string(s, "codec_type") == "video") {
      video = &s;
      break;
    }
  }
  if (!video) return std::nullopt;
  auto w = dimension(*video, "width");
  auto h = dimension(*video, "height");
  if (!w || !h) return std::nullopt;
  VideoInfo info;
  info.width = *w;
  info.height = *h;
  if (quarter_turned_stream(*video)) std::swap(info.width, info.height);
  info.fps = parse_rate(*video, "avg_frame_rate");
  const auto nominal = parse_rate(*video, "r_frame_rate");
  if (!info.fps || (!common_rate(*info.fps) && nominal && common_rate(*nominal))) info.fps = nominal;
  auto format = doc->find("format");
  if (format != doc->end()) {
    if (auto name = util::get_string(*format, "format_name")) info.picture = picture_format(*name);
    if (auto dur = util::get_string(*format, "duration")) {
      auto v = parse_f64(*dur);
      if (v && *v > 0) info.duration = *v;
    }
  }
  return info;
}

std::optional<VideoInfo> probe_video(const MediaTools& tools, const fs::path& path) {
  std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  auto out = run(tools, tools.ffprobe, std::move(args));
  if (!out) return std::nullopt;
  return parse_probe_output(out->out);
}

std::optional<VideoInfo> probe_video(const fs::path& path) { return probe_video(default_media_tools(), path); }

bool has_audio_stream(const MediaTools& tools, const fs::path& path) {
  std::vector<std::string> args = {"-v", "quiet", "-select_streams", "a", "-show_entries", "stream=index", "-of",
                                   "csv=p=0"};
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  auto out = run(tools, tools.ffprobe, std::move(args));
  return out && !out->out.empty();
}

bool has_audio_stream(const fs::path& path) { return has_audio_stream(default_media_tools(), path); }

std::optional<std::string> heif_exif(const fs::path& path) {
  if (!is_heif_file(path)) return std::nullopt;
  HeifFile file(path);
  if (!file.handle) return std::nullopt;
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(file.handle, "Exif", &id, 1) < 1) return std::nullopt;
  const std::size_t n = heif_image_handle_get_metadata_size(file.handle, id);
  // The block opens with the offset of the TIFF header behind those four bytes (big-endian).
  if (n < 4 + 8 || n > (64u << 20)) return std::nullopt;
  std::string block(n, '\0');
  if (heif_image_handle_get_metadata(file.handle, id, block.data()).code != heif_error_Ok) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(block[i])); };
  const std::uint64_t skip = 4 + ((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3));
  if (skip >= n) return std::nullopt;
  block.erase(0, static_cast<std::size_t>(skip));
  // Some writers leave the JPEG-style "Exif\0\0" before the header and count it as no offset.
  if (block.starts_with(std::string_view("Exif\0\0", 6))) block.erase(0, 6);
  return block;
}

int photo_orientation(const fs::path& path) {
  if (is_heif_file(path)) return 1;
  init_exiv2();
  try {
    auto image = Exiv2::ImageFactory::open(path.string(), false);
    if (!image.get()) return 1;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end() || it->count() == 0) return 1;
    const long v = it->toLong();
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  } catch (...) {
  }
  return 1;
}

std::optional<VideoInfo> probe_photo(const MediaTools& tools, const fs::path& path) {
  VideoInfo info;
  if (is_heif_file(path)) {
    // The primary image's size as libheif reports it, its rotation already applied.
    HeifFile file(path);
    if (!file.handle) return std::nullopt;
    const int w = heif_image_handle_get_width(file.handle), h = heif_image_handle_get_height(file.handle);
    if (w <= 0 || h <= 0) return std::nullopt;
    info.width = static_cast<uint32_t>(w);
    info.height = static_cast<uint32_t>(h);
    return info;
  }
  int w = 0, h = 0, n = 0;
  if (stbi_info(path.c_str(), &w, &h, &n) && w > 0 && h > 0) {
    info.width = static_cast<uint32_t>(w);
    info.height = static_cast<uint32_t>(h);
  } else {
    // Formats the image decoder lacks (TIFF, WebP): ffprobe's picture size. Its "duration" for a
    // still picture is one frame of a nominal rate, not a length, and is dropped.
    auto probed = probe_video(tools, path);
    if (!probed || probed->width == 0 || probed->height == 0) return std::nullopt;
    info.width = probed->width;
    info.height = probed->height;
  }
  if (quarter_turn(photo_orientation(path))) std::swap(info.width, info.height);
  return info;
}

MediaProbe probe_media(const MediaTools& tools, const fs::path& path, std::string_view kind) {
  MediaProbe out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.reason = std::string("cannot be read: ") + std::strerror(errno);
    return out;  // gone or unreachable right now: nothing to remember
  }
  if (st.st_size == 0) {
    out.state = MediaProbe::State::Unreadable;
    out.reason = "the file is empty";
    return out;
  }
  if (kind == "image") {
    if (auto info = probe_photo(tools, path)) {
      out.state = MediaProbe::State::Readable;
      out.info = *info;
      return out;
    }
    if (is_heif_file(path)) {
      out.state = MediaProbe::State::Unreadable;
      out.reason = "the HEIF picture cannot be read (" + HeifFile(path).error + ")";
      return out;
    }
    // A photo no reader understands. Only when ffprobe could not even be started is that no
    // verdict on the file.
    std::vector<std::string> args = {"-v", "quiet", "-show_entries", "format=format_name", "-of", "csv=p=0"};
    for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
    std::string start_error;
    if (!run(tools, tools.ffprobe, std::move(args), &start_error)) {
      out.reason = "ffprobe could not be started: " + start_error;
      return out;
    }
    out.state = MediaProbe::State::Unreadable;
    out.reason = "not a picture that can be read";
    return out;
  }
  std::vector<std::string> args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  std::string start_error;
  auto probed = run(tools, tools.ffprobe, std::move(args), &start_error);
  if (!probed) {
    out.reason = "ffprobe could not be started: " + start_error;
    return out;
  }
  auto info = parse_probe_output(probed->out);
  if (info && info->width > 0 && info->height > 0) {
    out.state = MediaProbe::State::Readable;
    out.info = *info;
    return out;
  }
  out.state = MediaProbe::State::Unreadable;
  // ffprobe's own words name the fault ("moov atom not found"); its first line is enough,
  // without the demuxer's "[mov,mp4,… @ 0x…] " or the input's name in front.
  std::string err = std::string(trim(lossy_utf8(probed->err)));
  if (auto nl = err.find('\n'); nl != std::string::npos) err.resize(nl);
  if (err.starts_with("[")) {
    if (auto close = err.find("] "); close != std::string::npos) err.erase(0, close + 2);
  }
  const std::string prefix = ffmpeg_input(path) + ": ";
  if (err.starts_with(prefix)) err.erase(0, prefix.size());
  if (info) out.reason = "the video has no picture size";
  else out.reason = err.empty() ? "no video stream" : "no video stream (" + err + ")";
  return out;
}

fs::path real_path(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  fs::path literal{std::string(text)};
  if (text.find(kReplacement) == std::string_view::npos) return literal;
  std::error_code ec;
  if (fs::symlink_status(literal, ec).type() != fs::file_type::not_found && !ec) return literal;
  // Component by component: a component found as it stands is kept, one that holds U+FFFD is
  // looked for among the entries of the folder reached so far.
  fs::path out;
  for (const auto& part : literal) {
    fs::path next = out / part;
    const std::string& name = part.native();
    if (name.find(kReplacement) != std::string::npos && fs::symlink_status(next, ec).type() == fs::file_type::not_found) {
      const fs::path folder = out.empty() ? fs::path(".") : out;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (lossy_utf8(entry.path().filename().native()) == name) {
          next = out / entry.path().filename();
          break;
        }
      }
    }
    out = std::move(next);
  }
  return out;
}

// ---- thumbnails -------------------------------------------------------------------------

fs::path stamp_path(const fs::path& destination) {
  fs::path p = destination;
  p += ".stamp";
  return p;
}

bool image_is_current(const fs::path& source, const fs::path& destination) {
  auto now = source_stamp(source);
  return now && current_for(*now, destination);
}

void remove_image(const fs::path& destination) {
  std::error_code ec;
  fs::remove(destination, ec);
  fs::remove(stamp_path(destination), ec);
}

namespace {

// ffmpeg_thumbnail; with `any_frame` the clip's last frame when none lies at or after the seek.
bool video_picture(const MediaTools& tools, const fs::path& source, const fs::path& destination,
                   std::optional<double> seek, uint32_t height, bool any_frame) {
  auto now = source_stamp(source);
  if (!now) {
    // Nothing can be read from a source that is gone; an image made earlier is all there is.
    std::error_code ec;
    return fs::exists(destination, ec);
  }
  if (current_for(*now, destination)) return true;
  const fs::path tmp = temp_name(destination);
  if (!ffmpeg_frame(tools, source, tmp, seek, height, {}, any_frame)) return false;
  return publish(tmp, destination, *now);
}

}  // namespace

bool ffmpeg_thumbnail(const MediaTools& tools, const fs::path& source, const fs::path& destination,
                      std::optional<double> seek, uint32_t height) {
  return video_picture(tools, source, destination, seek, height, /*any_frame=*/false);
}

namespace {

// What the shared frame run needs to know about a video: its video streams, the container's
// start time and, where asked for, the times of its key frames.
struct VideoLayout {
  std::size_t video_streams = 0;
  std::string format;
  std::int64_t start_us = 0;      // the container's start in microseconds (0 when it has none)
  std::vector<double> keyframes;  // seconds from the start, ascending
};

// A decimal text with up to six decimals ("-0.046000") as whole microseconds.
std::optional<std::int64_t> parse_micros(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  if (whole.empty() || whole.size() > 12 || frac.size() > 6) return std::nullopt;
  std::int64_t v = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  std::int64_t f = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    f = f * 10 + (c - '0');
  }
  const std::int64_t us = v * 1000000 + f;
  return negative ? -us : us;
}

// The value of `key` in one line of ffprobe's compact output ("stream|index=0|...").
std::optional<std::string_view> compact_value(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while ((at = line.find('|', at)) != std::string_view::npos) {
    ++at;
    if (line.substr(at).starts_with(key) && line.substr(at + key.size()).starts_with("=")) {
      const std::size_t from = at + key.size() + 1;
      const std::size_t to = line.find('|', from);
      return line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
    }
  }
  return std::nullopt;
}

// The layout of `path` by ffprobe, none when it cannot be read. Key frames are listed only up
// to `keyframes_until` seconds (reading packets costs a pass over that part of the file).
std::optional<VideoLayout> video_layout(const MediaTools& tools, const fs::path& path,
                                        std::optional<double> keyframes_until) {
  std::vector<std::string> args = {"-v", "quiet", "-select_streams", "v", "-show_entries"};
  args.push_back(keyframes_until ? "stream=index:format=format_name,start_time:packet=pts_time,flags"
                                 : "stream=index:format=format_name,start_time");
  if (keyframes_until) args.insert(args.end(), {"-read_intervals", "%+" + format_seek(*keyframes_until + 1)});
  args.insert(args.end(), {"-of", "compact"});
  for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
  auto out = run(tools, tools.ffprobe, std::move(args));
  if (!out || out->exit_code != 0) return std::nullopt;
  VideoLayout layout;
  std::vector<double> keys;
  std::string_view text = out->out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("stream|")) {
      ++layout.video_streams;
    } else if (line.starts_with("format|")) {
      if (auto f = compact_value(line, "format_name")) layout.format = std::string(*f);
      if (auto t = compact_value(line, "start_time")) layout.start_us = parse_micros(*t).value_or(0);
    } else if (line.starts_with("packet|")) {
      auto flags = compact_value(line, "flags");
      auto t = compact_value(line, "pts_time");
      if (flags && flags->find('K') != std::string_view::npos && t)
        if (auto us = parse_micros(*t)) keys.push_back(static_cast<double>(*us) / 1e6);
    }
  }
  for (double& k : keys) k -= static_cast<double>(layout.start_us) / 1e6;
  std::sort(keys.begin(), keys.end());
  layout.keyframes = std::move(keys);
  return layout;
}

// Containers whose timestamps run without jumps, so that one decoding run can stand in for
// separate seeks (ffmpeg corrects jumps in the others differently depending on where it starts).
bool steady_timestamps(std::string_view format) {
  return format.starts_with("mov,mp4") || format == "matroska,webm" || format == "avi";
}

// Seek times written with two decimals ("7.00") as whole microseconds, as ffmpeg reads them.
std::int64_t seek_micros(double seek) { return parse_micros(format_seek(seek)).value_or(0); }

std::string micros_text(std::int64_t us) {
  const bool negative = us < 0;
  const std::uint64_t a = negative ? 0 - static_cast<std::uint64_t>(us) : static_cast<std::uint64_t>(us);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%06llu", negative ? "-" : "", static_cast<unsigned long long>(a / 1000000),
                static_cast<unsigned long long>(a % 1000000));
  return buf;
}

// Key frames are listed only for seeks up to this time: beyond it, reading the packets before
// the last seek would cost more than it saves.
constexpr double kLongestListedSeek = 600.0;

// Starting a further decoder (open, seek) costs about as much as decoding this much video.
constexpr double kInputCostSeconds = 0.5;

// Groups the seek positions `order` (ascending seeks) into runs decoded by one input each: a
// seek joins the run before it when decoding on from the previous seek costs no more than
// seeking to its own key frame; without key frames every seek has its own input.
std::vector<std::vector<std::size_t>> decoding_runs(const std::vector<std::size_t>& order,
                                                    const std::vector<double>& seeks,
                                                    const std::vector<double>& keyframes) {
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t k : order) {
    if (!runs.empty() && !keyframes.empty()) {
      const double previous = seeks[runs.back().back()];
      auto it = std::upper_bound(keyframes.begin(), keyframes.end(), seeks[k]);
      const double key = it == keyframes.begin() ? 0.0 : *std::prev(it);
      if (key <= previous + kInputCostSeconds) {
        runs.back().push_back(k);
        continue;
      }
    }
    runs.push_back({k});
  }
  return runs;
}

// One ffmpeg run making the frames of `runs` (each run: positions decoded by one input).
struct FrameRun {
  const MediaTools& tools;
  const fs::path& source;
  const std::vector<fs::path>& destinations;
  const std::vector<double>& seeks;
  uint32_t height;
  SourceStamp stamp;
  bool shared_decoding;
  std::int64_t start_us;
};

void run_frame_inputs(const FrameRun& job, const std::vector<std::vector<std::size_t>>& runs, std::vector<bool>& made) {
  const auto& seeks = job.seeks;
  const std::string scale = "scale=-1:" + std::to_string(job.height);
  const bool shared_decoding = job.shared_decoding;
  std::vector<std::string> args = {"-v", "error", "-y"};
  // One decoding thread per input: a decoder's output does not depend on its thread count.
  // Inputs that serve several frames keep the source's timestamps (-copyts), so each frame
  // is picked by the rule a seek of its own applies: the first frame at or after the seek
  // time plus the container's start.
  if (shared_decoding) args.push_back("-copyts");
  for (const auto& r : runs)
    args.insert(args.end(), {"-threads", "1", "-ss", format_seek(seeks[r.front()]), "-protocol_whitelist", "file",
                             "-i", ffmpeg_input(job.source)});
  std::vector<fs::path> tmps(job.destinations.size());
  std::string graph;
  for (std::size_t g = 0; g < runs.size() && shared_decoding; ++g) {
    const std::string in = "[" + std::to_string(g) + ":v:0]";
    std::vector<std::string> branches;
    if (runs[g].size() == 1) {
      branches.push_back(in);
    } else {
      graph += in + "split=" + std::to_string(runs[g].size());
      for (std::size_t j = 0; j < runs[g].size(); ++j) {
        branches.push_back("[r" + std::to_string(g) + "_" + std::to_string(j) + "]");
        graph += branches.back();
      }
      graph += ";";
    }
    for (std::size_t j = 0; j < runs[g].size(); ++j) {
      const std::size_t k = runs[g][j];
      graph += branches[j] + "trim=starti=" + micros_text(seek_micros(seeks[k]) + job.start_us) +
               ",trim=end_frame=1," + scale + "[f" + std::to_string(k) + "];";
    }
  }
  if (!graph.empty()) {
    graph.pop_back();
    args.insert(args.end(), {"-filter_complex", graph});
  }
  for (std::size_t g = 0; g < runs.size(); ++g)
    for (std::size_t k : runs[g]) {
      tmps[k] = temp_name(job.destinations[k]);
      if (shared_decoding) args.insert(args.end(), {"-map", "[f" + std::to_string(k) + "]"});
      else args.insert(args.end(), {"-map", std::to_string(g) + ":v:0", "-vf", scale});
      args.insert(args.end(), {"-frames:v", "1", "-q:v", "4", "-update", "1", ffmpeg_input(tmps[k])});
    }
  auto out = run(job.tools, job.tools.ffmpeg, std::move(args));
  for (const auto& r : runs)
    for (std::size_t k : r) {
      if (out && out->exit_code == 0 && non_empty_file(tmps[k])) {
        made[k] = publish(tmps[k], job.destinations[k], job.stamp);
      } else {
        std::error_code ec;
        fs::remove(tmps[k], ec);
      }
    }
}

}  // namespace

std::vector<bool> make_video_frames(const MediaTools& tools, const fs::path& source,
                                    const std::vector<fs::path>& destinations, const std::vector<double>& seeks,
                                    uint32_t height, std::size_t processes) {
  const std::size_t n = std::min(destinations.size(), seeks.size());
  std::vector<bool> made(n, false);
  auto now = source_stamp(source);
  std::vector<std::size_t> todo;
  for (std::size_t k = 0; k < n; ++k) {
    if (now && current_for(*now, destinations[k])) made[k] = true;
    else todo.push_back(k);
  }
  std::stable_sort(todo.begin(), todo.end(), [&](std::size_t a, std::size_t b) { return seeks[a] < seeks[b]; });
  // Key frames are only worth listing where the file is short enough to read up to the last
  // seek (such files are read whole by the scene scan anyway).
  std::optional<double> list_until;
  if (!todo.empty() && seeks[todo.back()] <= kLongestListedSeek) list_until = seeks[todo.back()];
  // With several video streams, a run of its own picks the best one by ffmpeg's own rule, which
  // a per-input map could not repeat: such videos keep one run per frame.
  std::optional<VideoLayout> layout;
  if (now && todo.size() >= 2) layout = video_layout(tools, source, list_until);
  if (layout && layout->video_streams == 1u) {
    std::vector<std::vector<std::size_t>> runs;
    if (steady_timestamps(layout->format)) runs = decoding_runs(todo, seeks, layout->keyframes);
    const bool shared_decoding =
        std::any_of(runs.begin(), runs.end(), [](const auto& r) { return r.size() > 1; });
    if (!shared_decoding) {
      runs.clear();
      for (std::size_t k : todo) runs.push_back({k});
    }
    // Where asked, the runs are shared out among several ffmpeg processes of about equal
    // decoding work, which then run side by side.
    std::vector<std::vector<std::vector<std::size_t>>> chunks;
    const std::size_t parts = std::clamp<std::size_t>(processes, 1, runs.size());
    if (parts == 1) {
      chunks.push_back(std::move(runs));
    } else {
      std::vector<double> cost;
      double total = 0;
      for (const auto& r : runs) {
        cost.push_back(seeks[r.back()] - seeks[r.front()] + kInputCostSeconds);
        total += cost.back();
      }
      double acc = 0;
      chunks.emplace_back();
      for (std::size_t g = 0; g < runs.size(); ++g) {
        if (!chunks.back().empty() && acc >= total * static_cast<double>(chunks.size()) / static_cast<double>(parts) &&
            chunks.size() < parts)
          chunks.emplace_back();
        chunks.back().push_back(std::move(runs[g]));
        acc += cost[g];
      }
    }
    FrameRun job{tools, source, destinations, seeks, height, *now, shared_decoding, layout->start_us};
    if (chunks.size() == 1) {
      run_frame_inputs(job, chunks.front(), made);
    } else {
      std::vector<std::vector<bool>> results(chunks.size(), made);
      std::vector<std::thread> threads;
      for (std::size_t c = 0; c < chunks.size(); ++c)
        threads.emplace_back([&, c] { run_frame_inputs(job, chunks[c], results[c]); });
      for (auto& t : threads) t.join();
      for (const auto& r : results)
        for (std::size_t k = 0; k < n; ++k) made[k] = made[k] || r[k];
    }
  }
  for (std::size_t k : todo)
    if (!made[k]) made[k] = ffmpeg_thumbnail(tools, source, destinations[k], seeks[k], height);
  return made;
}

namespace {

bool make_image(const MediaTools& tools, const fs::path& source, std::string_view kind, const fs::path& destination,
                std::optional<double> seek, uint32_t max_height, bool copy_fallback) {
  auto now = source_stamp(source);
  if (!now) {
    std::error_code ec;
    return fs::exists(destination, ec);
  }
  if (current_for(*now, destination)) return true;
  // A thumbnail shows the clip at all costs: its last frame when the seek finds none.
  if (kind != "image") return video_picture(tools, source, destination, seek, max_height, copy_fallback);

  const fs::path tmp = temp_name(destination);
  if (encode_photo(source, destination, tmp, max_height)) return publish(tmp, destination, *now);
  // A HEIF picture that libheif cannot decode is damaged: neither ffmpeg nor a viewer reads it,
  // and a copy under the image's name would only pass the damage on.
  if (is_heif_file(source)) return false;
  // Formats the decoder lacks: one frame by ffmpeg, else the photo itself under the name.
  const std::string upright = orientation_filter(photo_orientation(source));
  if (ffmpeg_frame(tools, source, tmp, seek, max_height, upright)) return publish(tmp, destination, *now);
  if (copy_fallback && copy_file_to(source, tmp)) return publish(tmp, destination, *now);
  return false;
}

}  // namespace

bool make_thumbnail(const MediaTools& tools, const fs::path& source, std::string_view kind, const fs::path& destination,
                    std::optional<double> seek, uint32_t max_height) {
  return make_image(tools, source, kind, destination, seek, max_height, /*copy_fallback=*/true);
}

bool make_frame_image(const MediaTools& tools, const fs::path& source, std::string_view kind,
                      const fs::path& destination, std::optional<double> seek, uint32_t max_height) {
  return make_image(tools, source, kind, destination, seek, max_height, /*copy_fallback=*/false);
}

bool render_still(const MediaTools& tools, const fs::path& source, const fs::path& destination, uint32_t max_height) {
  return make_image(tools, source, "image", destination, std::nullopt, max_height, /*copy_fallback=*/false);
}

bool make_thumbnail(const fs::path& source, std::string_view kind, const fs::path& destination,
                    std::optional<double> seek, uint32_t max_height) {
  return make_thumbnail(default_media_tools(), source, kind, destination, seek, max_height);
}

// ---- recorded date ----------------------------------------------------------------------

std::optional<std::string> parse_recorded_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view s = trim(*text);
  if (s.size() < 19) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (!is_digit(s[static_cast<std::size_t>(i)])) return std::nullopt;
  auto year = field(s, 0, 4);
  auto month = field(s, 5, 7);
  auto day = field(s, 8, 10);
  auto hour = field(s, 11, 13);
  auto minute = field(s, 14, 16);
  auto second = field(s, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year < 1971 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour >= 24 || *minute >= 60 ||
      *second > 60)
    return std::nullopt;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", *year, *month, *day, *hour, *minute, *second);
  std::string out = buf;
  if (s.back() == 'Z' || s.back() == 'z') out += "Z";
  return out;
}

std::optional<std::string> camera_date_from_probe(std::string_view out) {
  auto doc = util::parse_json(out);
  if (!doc) return std::nullopt;
  auto try_value = [](const util::json* v) -> std::optional<std::string> {
    if (!v || !v->is_string()) return std::nullopt;
    return parse_recorded_text(v->get_ref<const std::string&>());
  };
  auto at = [](const util::json& root, const char* pointer) -> const util::json* {
    const util::json::json_pointer ptr(pointer);
    try {
      return root.contains(ptr) ? &root.at(ptr) : nullptr;
    } catch (...) {
      return nullptr;
    }
  };
  if (doc->is_object()) {
    if (const auto* tags = at(*doc, "/format/tags"); tags && tags->is_object()) {
      for (const char* key : {"com.apple.quicktime.creationdate", "creation_time"}) {
        auto it = tags->find(key);
        if (auto d = try_value(it != tags->end() ? &*it : nullptr)) return d;
      }
    }
    auto streams = doc->find("streams");
    if (streams != doc->end() && streams->is_array()) {
      for (const auto& s : *streams)
        if (auto d = try_value(s.is_object() ? at(s, "/tags/creation_time") : nullptr)) return d;
    }
  }
  return std::nullopt;
}

std::optional<std::string> camera_date_from_exif(const fs::path& path) {
  init_exiv2();
  try {
    auto image = Exiv2::ImageFactory::open(path.string(), false);
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    // The tags of the main image: its Exif sub-IFD, or IFD0 itself for writers that put them there.
    for (const char* tag : {"DateTimeOriginal", "DateTimeDigitized"}) {
      for (const char* group : {"Exif.Photo.", "Exif.Image."}) {
        auto it = exif.findKey(Exiv2::ExifKey(std::string(group) + tag));
        if (it == exif.end() || it->typeId() != Exiv2::asciiString || it->count() == 0) continue;
        std::string value = it->toString();
        if (auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
        if (!is_valid_utf8(value)) continue;
        if (auto d = parse_recorded_text(value)) return d;
      }
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<double> file_birth_millis(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0) return std::nullopt;
  if (!(stx.stx_mask & STATX_BTIME)) return std::nullopt;
  if (stx.stx_btime.tv_sec < 0) return std::nullopt;
  const int64_t ms = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000 + stx.stx_btime.tv_nsec / 1'000'000;
  return static_cast<double>(ms);
}

std::optional<RecordedDate> recorded_date(const MediaTools& tools, const fs::path& path, std::string_view kind) {
  std::optional<std::string> camera;
  if (kind == "image") {
    camera = camera_date_from_exif(path);
  } else {
    std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_entries",
                                     "format_tags:stream_tags"};
    for (auto& a : probe_input_args(path)) args.push_back(std::move(a));
    if (auto out = run(tools, tools.ffprobe, std::move(args))) camera = camera_date_from_probe(out->out);
  }
  if (camera) return RecordedDate{std::move(camera), std::nullopt, "camera"};
  if (auto millis = file_birth_millis(path)) return RecordedDate{std::nullopt, millis, "file"};
  return std::nullopt;
}

util::ordered_json to_json(const RecordedDate& date) {
  util::ordered_json j;
  j["text"] = date.text ? util::ordered_json(*date.text) : util::ordered_json(nullptr);
  j["millis"] = date.millis ? util::ordered_json(*date.millis) : util::ordered_json(nullptr);
  j["source"] = date.source;
  return j;
}

util::ordered_json recorded_date_json(const MediaTools& tools, const fs::path& path, std::string_view kind) {
  auto d = recorded_date(tools, path, kind);
  return d ? to_json(*d) : util::ordered_json(nullptr);
}

}  // namespace tolvane::media
