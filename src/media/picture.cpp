// Photos: decoding (stb, libheif), scaling, EXIF orientation, and what a photo shows.
#include "media/media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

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

#include "media/media_internal.hpp"

namespace tolvane::media {

using namespace detail;

namespace {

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

}  // namespace

namespace detail {

bool is_heif_file(const fs::path& path) {
  const std::string head = head_bytes(path, 64);
  if (head.size() < 12) return false;
  return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int>(head.size())) ==
         heif_filetype_yes_supported;
}

}  // namespace detail

namespace {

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

}  // namespace

namespace detail {

std::string heif_read_error(const fs::path& path) { return HeifFile(path).error; }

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

}  // namespace detail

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

}  // namespace tolvane::media
