/*
 * Turns images and texts into embedding vectors. An image is decoded to 8-bit RGB, resampled to
 * the model's square input, normalised into three colour planes and run through the vision
 * session; a text is cleaned, tokenised, cut or padded to a fixed length and run through the text
 * session. Both paths compare the output's size with the configuration before using it, and scale
 * vectors to unit length if the configuration asks for it. One resampler serves plain resizing,
 * resizing into planes and the tensor path, which differ in what they do with each finished pixel.
 */
#include "index/embedder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The decoder is compiled into this file only, with internal linkage.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_WARNINGS
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tolvane::index::embedder {

namespace ort = inference::ort;

// --- Resampling --------------------------------------------------------------------------------

namespace {

// Weight of a source pixel at distance x: 1 at 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from
// 2 on. The negative part means a weighted sum can leave 0..255, which to_byte clamps.
float catmull_rom(float x) {
  // The B-C cubic with B = 0, C = 0.5.
  const float a = std::fabs(x);
  float k;
  if (a < 1.0f) {
    k = 9.0f * a * a * a - 15.0f * a * a + 6.0f;
  } else if (a < 2.0f) {
    k = -3.0f * a * a * a + 15.0f * a * a - 24.0f * a + 12.0f;
  } else {
    k = 0.0f;
  }
  return k / 6.0f;
}

// Linear interpolation weight, never negative, reaching 0 at distance 1.
float triangle(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// The source pixels [left, left + weights.size()) that make one output pixel, and their
// normalised weights.
struct Taps {
  // Counted in pixels or rows, not in values: the width pass multiplies it by 3, the height pass
  // by the row length.
  std::uint32_t left = 0;
  std::vector<float> weights;
};

// With `uniform`, every output pixel gets as many taps as the widest, the extra ones with
// weight 0 (their sources may lie past the end of the line: the caller leaves room there).
// Adding a zero product leaves a sum exactly as it was.
std::vector<Taps> make_taps(std::uint32_t src, std::uint32_t dst, Filter filter, bool uniform = false) {
  const float support = filter == Filter::CatmullRom ? 2.0f : 1.0f;
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  // When shrinking, the kernel is stretched by the ratio so that source pixels between the output
  // centres still contribute; when enlarging it keeps its own width. For 400 to 100 pixels the
  // ratio is 4 and the Catmull-Rom support 8 source pixels on each side.
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float src_support = support * sratio;
  std::vector<Taps> taps(dst);
  for (std::uint32_t out = 0; out < dst; ++out) {
    // Centre of the output pixel in source coordinates.
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    std::int64_t left = static_cast<std::int64_t>(std::floor(centre - src_support));
    // The window is cut at the ends of the line but keeps at least one tap. In the 400 to 100 case
    // output 50 has its centre at 202 and takes pixels 194 to 209, 16 taps; output 0 has its
    // centre at 2 and takes only 0 to 9.
    left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(src) - 1);
    std::int64_t right = static_cast<std::int64_t>(std::ceil(centre + src_support));
    right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(src));
    // The kernel puts a pixel's centre at 0.
    const float origin = centre - 0.5f;
    Taps& t = taps[out];
    t.left = static_cast<std::uint32_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float x = (static_cast<float>(i) - origin) / sratio;
      const float w = filter == Filter::CatmullRom ? catmull_rom(x) : triangle(x);
      t.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes the weights add up to 1, also where the window was cut, so a flat
    // colour stays flat and borders don't darken.
    if (sum != 0.0f) {
      for (float& w : t.weights) w /= sum;
    }
  }
  // The four-pixel loop of resample runs one tap count for all its pixels; here output 0 of the
  // example grows from 10 taps to 16.
  if (uniform) {
    std::size_t widest = 0;
    for (const Taps& t : taps) widest = std::max(widest, t.weights.size());
    for (Taps& t : taps) t.weights.resize(widest, 0.0f);
  }
  return taps;
}

// Rounded half away from zero, then clamped (without a call to roundf).
std::uint8_t to_byte(float v) {
  // Clamping first keeps the conversion to int in range. Comparing the fraction, instead of adding
  // 0.5 and truncating, keeps 0.49999997 at 0, since that float sum would round up to 1.
  v = std::clamp(v, 0.0f, 255.0f);
  int i = static_cast<int>(v);
  if (v - static_cast<float>(i) >= 0.5f) ++i;
  return static_cast<std::uint8_t>(i);
}

// One output pixel of the pass along the width, from a row of unrounded floats.
template <class Put>
void horizontal_pixel(const float* row, const Taps& t, std::uint32_t x, std::uint32_t y, Put& put) {
  const float* p = row + static_cast<std::size_t>(t.left) * 3;
  float r = 0, g = 0, b = 0;
  for (std::size_t k = 0; k < t.weights.size(); ++k, p += 3) {
    const float w = t.weights[k];
    r += p[0] * w;
    g += p[1] * w;
    b += p[2] * w;
  }
  put(x, y, to_byte(r), to_byte(g), to_byte(b));
}

// Resamples `image` to width x height and hands every output pixel to `put(x, y, r, g, b)`.
template <class Put>
void resample(const RgbImage& image, std::uint32_t width, std::uint32_t height, Filter filter, Put&& put) {
  const std::uint32_t sw = image.width;
  const std::uint32_t sh = image.height;
  // At equal size both kernels give weight 1 to the pixel itself and 0 to its neighbours, so the
  // bytes can be passed on without filtering.
  if (sw == width && sh == height) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * sw * 3;
      for (std::uint32_t x = 0; x < width; ++x) put(x, y, row[x * 3], row[x * 3 + 1], row[x * 3 + 2]);
    }
    return;
  }
  // Height first, into unrounded floats.
  const std::size_t row_values = static_cast<std::size_t>(sw) * 3;
  // front() below needs at least one output column: callers return before this for a zero width or
  // height.
  const std::vector<Taps> htaps = make_taps(sw, width, filter, true);
  // Room for the zero-weight taps past the last row and the unused fourth lane.
  const std::size_t slack = htaps.front().weights.size() * 3 + 4;
  // Holds the output's height at the source's width. Keeping floats here means each value is
  // rounded once, after both passes. Padded taps of earlier rows read into the next row, those of
  // the last row into the zero-filled slack.
  std::vector<float> columns(row_values * height + slack);
  // Not uniform: these taps read the decoded bytes directly, which have no slack after the last
  // row, so padded taps would read past the buffer.
  const std::vector<Taps> vtaps = make_taps(sh, height, filter);
  for (std::uint32_t y = 0; y < height; ++y) {
    float* out = columns.data() + y * row_values;
    const Taps& t = vtaps[y];
    const std::uint8_t* first = image.pixels.data() + t.left * row_values;
    const std::size_t n = t.weights.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // 16 values at a time; every value sums its taps in tap order, as the tail does.
    const __m128i zero = _mm_setzero_si128();
    // A row of 100 pixels has 300 values: 18 blocks cover 288 and the scalar loop does the last
    // 12. The bound keeps each 16-byte load inside its source row.
    for (; i + 16 <= row_values; i += 16) {
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (std::size_t k = 0; k < n; ++k) {
        const __m128 w = _mm_set1_ps(t.weights[k]);
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + k * row_values + i));
        // Interleaving with zeros widens the unsigned bytes to 16 bits and, in the next lines, to
        // 32 bits, the integer width that SSE2 converts to float.
        const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), w));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), w));
        a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), w));
        a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), w));
      }
      // Unaligned stores, because a row starts at a multiple of row_values, which need not be a
      // multiple of 4.
      _mm_storeu_ps(out + i, a0);
      _mm_storeu_ps(out + i + 4, a1);
      _mm_storeu_ps(out + i + 8, a2);
      _mm_storeu_ps(out + i + 12, a3);
    }
#endif
    // Finishes the row after the vector blocks, or does all of it without SSE2.
    for (; i < row_values; ++i) {
      float acc = 0.0f;
      for (std::size_t k = 0; k < n; ++k) acc += static_cast<float>(first[k * row_values + i]) * t.weights[k];
      out[i] = acc;
    }
  }
  // Then the width, rounded and clamped.
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* row = columns.data() + y * row_values;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    // Four output pixels at a time: four independent sums, each in tap order. A pixel's three
    // channels are the low lanes (the fourth lane reads the next value and is not used).
    const std::size_t n = htaps.front().weights.size();
    // Relies on the uniform taps: n is taken from the first pixel and used for all four.
    for (; x + 4 <= width; x += 4) {
      const Taps* t = &htaps[x];
      const float* p0 = row + static_cast<std::size_t>(t[0].left) * 3;
      const float* p1 = row + static_cast<std::size_t>(t[1].left) * 3;
      const float* p2 = row + static_cast<std::size_t>(t[2].left) * 3;
      const float* p3 = row + static_cast<std::size_t>(t[3].left) * 3;
      __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (std::size_t k = 0; k < n; ++k) {
        a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(p0 + 3 * k), _mm_set1_ps(t[0].weights[k])));
        a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(p1 + 3 * k), _mm_set1_ps(t[1].weights[k])));
        a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(p2 + 3 * k), _mm_set1_ps(t[2].weights[k])));
        a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(p3 + 3 * k), _mm_set1_ps(t[3].weights[k])));
      }
      alignas(16) float v[16];
      _mm_store_ps(v, a0);
      _mm_store_ps(v + 4, a1);
      _mm_store_ps(v + 8, a2);
      _mm_store_ps(v + 12, a3);
      for (int j = 0; j < 4; ++j) put(x + j, y, to_byte(v[4 * j]), to_byte(v[4 * j + 1]), to_byte(v[4 * j + 2]));
    }
#endif
    // Takes the last one to three columns when the width is not a multiple of 4, or the whole row
    // without SSE2.
    for (; x < width; ++x) horizontal_pixel(row, htaps[x], x, y, put);
  }
}

}  // namespace

Result<RgbImage> decode_rgb(const std::filesystem::path& path) {
  RgbImage image;
  TOLVANE_TRY(decode_rgb_into(path, image));
  return image;
}

// Reuses the capacity of image.pixels, so a caller decoding many files can pass the same image
// again. On failure the image is left as it was.
Status decode_rgb_into(const std::filesystem::path& path, RgbImage& image) {
  int w = 0, h = 0, channels = 0;
  // The final 3 asks for RGB whatever the file holds; channels receives the file's own count and
  // is not used.
  stbi_uc* data = stbi_load(path.c_str(), &w, &h, &channels, 3);
  if (!data) {
    const char* why = stbi_failure_reason();
    return fail(std::string("failed to decode image ") + path.string() + ": " + (why ? why : "unknown error"));
  }
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  // The pixels are copied because the decoder's buffer has its own release function, called next.
  image.pixels.assign(data, data + static_cast<std::size_t>(w) * h * 3);
  stbi_image_free(data);
  return {};
}

// Reads the dimensions from the header without decoding the pixels.
Result<std::pair<std::uint32_t, std::uint32_t>> image_size(const std::filesystem::path& path) {
  int w = 0, h = 0, channels = 0;
  if (!stbi_info(path.c_str(), &w, &h, &channels)) {
    const char* why = stbi_failure_reason();
    return fail(std::string("failed to read the image header of ") + path.string() + ": " + (why ? why : "unknown error"));
  }
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

RgbImage resize(const RgbImage& image, std::uint32_t width, std::uint32_t height, Filter filter) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  // An empty source still gives an image of the requested size, filled with black.
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  resample(image, width, height, filter, [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = out.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
  });
  return out;
}

// Writes raw values from 0 to 255, not normalised, into planes that must each hold stride * rows
// floats. Pixels beyond either limit are dropped and places not covered keep their content: a 640
// x 360 result in planes of 640 x 640 leaves rows 360 to 639 untouched.
void resize_into_planes(const RgbImage& image, std::uint32_t width, std::uint32_t height, Filter filter,
                        const std::array<float*, 3>& planes, std::size_t stride, std::size_t rows) {
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return;
  resample(image, width, height, filter, [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (x >= stride || y >= rows) return;
    const std::size_t at = static_cast<std::size_t>(y) * stride + x;
    planes[0][at] = r;
    planes[1][at] = g;
    planes[2][at] = b;
  });
}

// Stretches the whole image to the square input without keeping its proportions, and lays it out
// as all red values, then all green, then all blue.
std::vector<float> rgb_to_tensor(const RgbImage& image, const Config& config) {
  const std::size_t s = config.image_size;
  const std::size_t plane = s * s;
  std::vector<float> tensor(plane * 3, 0.0f);
  if (s == 0 || image.width == 0 || image.height == 0) return tensor;
  // Every byte value's normalised value, per channel.
  std::array<std::array<float, 256>, 3> lut;
  for (int c = 0; c < 3; ++c) {
    // resample delivers bytes, so 256 entries per channel cover every case and spare a division
    // per pixel. With mean and std of 0.5, byte 0 becomes -1 and byte 255 becomes 1.
    for (int v = 0; v < 256; ++v) lut[c][v] = (static_cast<float>(v) / 255.0f - config.mean[c]) / config.std[c];
  }
  float* red = tensor.data();
  float* green = red + plane;
  float* blue = green + plane;
  resample(image, config.image_size, config.image_size, Filter::CatmullRom,
           [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
             const std::size_t i = static_cast<std::size_t>(y) * s + x;
             red[i] = lut[0][r];
             green[i] = lut[1][g];
             blue[i] = lut[2][b];
           });
  return tensor;
}

Result<std::vector<float>> image_to_tensor(const Embedder& embedder, const std::filesystem::path& path) {
  TOLVANE_TRY_ASSIGN(auto image, decode_rgb(path));
  return rgb_to_tensor(image, embedder.config);
}

void l2_normalize(std::span<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Written as a negation so that a NaN sum returns as well as a zero one; such a vector stays
  // unchanged. Otherwise (3, 4) has norm 5 and becomes (0.6, 0.8).
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

// The batch is count tensors in the layout of rgb_to_tensor, one after another, and the vectors
// come back in that order. With an image size of 256, two images need 2 * 196608 = 393216 values.
Result<std::vector<std::vector<float>>> embed_pixel_batch(const Embedder& embedder, std::vector<float> batch,
                                                          std::size_t count) {
  const Config& config = embedder.config;
  const std::size_t s = config.image_size;
  const std::size_t per_image = 3 * s * s;
  if (batch.size() != count * per_image) {
    return fail("pixel batch holds " + std::to_string(batch.size()) + " values; " + std::to_string(count) +
                " images of 3 x " + std::to_string(s) + " x " + std::to_string(s) + " need " +
                std::to_string(count * per_image));
  }
  // An empty batch is answered without running the model.
  if (count == 0) return std::vector<std::vector<float>>{};
  const std::int64_t side = static_cast<std::int64_t>(s);
  TOLVANE_TRY_ASSIGN(auto input,
      ort::Value::tensor(std::move(batch), {static_cast<std::int64_t>(count), 3, side, side}));

  const std::size_t dim = config.embed_dim;
  auto vectors = embedder.vision_session.with([&](ort::Session& session) -> Result<std::vector<std::vector<float>>> {
    TOLVANE_TRY_ASSIGN(auto outputs, session.run({{"pixel_values", &input}}, {"image_embeds"}));
    TOLVANE_TRY_ASSIGN(auto values, outputs[0].floats());
    // A model of another width than its configuration must not produce vectors of that width.
    if (values.size() != count * dim) {
      return fail("the image model returned " + std::to_string(values.size()) + " values for " +
                  std::to_string(count) + " images; its configuration expects " + std::to_string(dim) +
                  " per image");
    }
    std::vector<std::vector<float>> out(count);
    // Copied out here because the outputs end with this callback. With a width of 768, image 1
    // takes values 768 to 1535.
    for (std::size_t i = 0; i < count; ++i) out[i].assign(values.begin() + i * dim, values.begin() + (i + 1) * dim);
    return out;
  });
  if (!vectors) return vectors;
  if (config.normalize_embeddings) {
    for (auto& v : *vectors) l2_normalize(v);
  }
  return vectors;
}

// Runs a batch of one, so the tensor must have exactly the size for one image.
Result<std::vector<float>> embed_pixels(const Embedder& embedder, std::vector<float> tensor) {
  TOLVANE_TRY_ASSIGN(auto vectors, embed_pixel_batch(embedder, std::move(tensor), 1));
  if (vectors.empty()) return std::vector<float>{};
  return std::move(vectors.back());
}

Result<std::vector<float>> embed_image(const Embedder& embedder, const std::filesystem::path& path) {
  TOLVANE_TRY_ASSIGN(auto tensor, image_to_tensor(embedder, path));
  return embed_pixels(embedder, std::move(tensor));
}

// --- Texts -------------------------------------------------------------------------------------

namespace {

// The range leaves out the space and the control characters; everything else in it that is no
// letter or digit counts, including apostrophe and hyphen.
bool ascii_punctuation(unsigned char c) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c >= 0x21 && c <= 0x7E && !alnum;
}

// Length of the Unicode white space character at `s[i]`, or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  auto cont = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  char32_t cp;
  std::size_t len;
  // The length checks keep a sequence cut off at the end of the text from being read past it; it
  // then counts as no space. The bytes E3 80 80 decode to 0x3000, the ideographic space, with
  // length 3.
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
    cp = ((c & 0x1F) << 6) | cont(1);
    len = 2;
  } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
    cp = ((c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    len = 3;
  } else {
    return 0;
  }
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? len : 0;
}

}  // namespace

// Turns each run of punctuation and white space into one space and drops it at both ends: "
// Hello, world! " becomes "Hello world" and "don't" becomes "don t". Letter case is kept.
std::string clean_query_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t space = ascii_punctuation(c) ? 1 : white_space_at(text, i);
    if (space > 0) {
      pending_space = true;
      i += space;
      continue;
    }
    // The space is written only when another character follows, which is why none can end the
    // result.
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    // Longer UTF-8 characters are copied byte by byte; their continuation bytes match neither test
    // above, so they pass through intact.
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

Result<std::vector<std::int64_t>> text_input_ids(const Embedder& embedder, std::string_view text) {
  TOLVANE_TRY_ASSIGN(auto encoding, embedder.tokenizer.encode(clean_query_text(text), true));
  const std::size_t len = embedder.config.max_text_len;
  // Filled with padding first: 5 ids at a length of 64 leave 59 padding ids, while a longer
  // encoding keeps only its first 64.
  std::vector<std::int64_t> ids(len, static_cast<std::int64_t>(embedder.config.pad_token_id));
  const std::size_t n = std::min(len, encoding.ids.size());
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(encoding.ids[i]);
  return ids;
}

Result<std::vector<float>> embed_text(const Embedder& embedder, std::string_view text) {
  TOLVANE_TRY_ASSIGN(auto ids, text_input_ids(embedder, text));
  // Read before the ids are moved into the tensor.
  const std::int64_t len = static_cast<std::int64_t>(ids.size());
  TOLVANE_TRY_ASSIGN(auto input, ort::Value::tensor(std::move(ids), {1, len}));
  const std::size_t dim = embedder.config.embed_dim;
  auto vector = embedder.text_session.with([&](ort::Session& session) -> Result<std::vector<float>> {
    // The ids are the only input, so no mask tells the model which of them are padding.
    TOLVANE_TRY_ASSIGN(auto outputs, session.run({{"input_ids", &input}}, {"text_embeds"}));
    TOLVANE_TRY_ASSIGN(auto values, outputs[0].floats());
    if (values.size() != dim) {
      return fail("the text model returned " + std::to_string(values.size()) +
                  " values; its configuration expects " + std::to_string(dim));
    }
    return std::vector<float>(values.begin(), values.end());
  });
  if (vector && embedder.config.normalize_embeddings) l2_normalize(*vector);
  return vector;
}

// Vector i belongs to entry i. The first text that fails ends the call with its error, and no
// partial list is returned.
Result<std::vector<std::vector<float>>> embed_label_texts(const Embedder& embedder,
                                                          std::span<const LabelEntry> entries) {
  std::vector<std::vector<float>> out;
  out.reserve(entries.size());
  for (const LabelEntry& e : entries) {
    TOLVANE_TRY_ASSIGN(auto v, embed_text(embedder, e.text));
    out.push_back(std::move(v));
  }
  return out;
}

// The prompt wording goes only into the embedding; the key stays the bare label. A failed
// embedding gives nothing, without its error.
std::optional<KeyedVector> label_vector(const Embedder& embedder, const std::string& label) {
  auto v = embed_text(embedder, "a photo of " + label);
  if (!v) return std::nullopt;
  return KeyedVector{label, std::move(*v)};
}

}  // namespace tolvane::index::embedder
