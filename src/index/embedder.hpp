// Image and text embedding with the loaded image–text model, and the image resampling it uses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/model.hpp"
#include "util/result.hpp"

namespace tolvane::index::embedder {

using index::model::Config;
using index::model::Embedder;

// A text key and its embedding (the tag label list of classification is a list of them).
struct KeyedVector {
  std::string key;
  std::vector<float> vector;
};

// --- Images ------------------------------------------------------------------------------------

// An 8-bit RGB image, interleaved, row after row.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 3
};

enum class Filter { CatmullRom, Triangle };

// Decodes an image file (format from its content) to 8-bit RGB; alpha is dropped. The error
// text is the decoder's.
Result<RgbImage> decode_rgb(const std::filesystem::path& path);
// The same into `image`, whose pixel memory is reused; `image` is unchanged on failure.
Status decode_rgb_into(const std::filesystem::path& path, RgbImage& image);
// Width and height from the file's header, without decoding the pixels.
Result<std::pair<std::uint32_t, std::uint32_t>> image_size(const std::filesystem::path& path);

// Resizes to exactly width x height, ignoring the aspect ratio: separable (the height first,
// then the width), the kernel's support (2 source pixels for Catmull-Rom, 1 for the triangle) widened by
// the scale factor when shrinking, results rounded and clamped to 0-255. Same size: a copy.
RgbImage resize(const RgbImage& image, std::uint32_t width, std::uint32_t height, Filter filter);
// The same resize written straight into three float planes of a tensor (values 0-255): the
// pixel (x, y) goes to planes[c][y * stride + x] for its red, green and blue value (c = 0, 1,
// 2); pixels at or past `stride` columns or `rows` rows are dropped.
void resize_into_planes(const RgbImage& image, std::uint32_t width, std::uint32_t height, Filter filter,
                        const std::array<float*, 3>& planes, std::size_t stride, std::size_t rows);

// The model input of one image: resized to S x S with Catmull-Rom and normalised per channel,
// (byte / 255 - mean[c]) / std[c], planar (all red values, then green, then blue). The value at
// channel c, row y, column x is at c*S*S + y*S + x.
std::vector<float> rgb_to_tensor(const RgbImage& image, const Config& config);
Result<std::vector<float>> image_to_tensor(const Embedder& embedder, const std::filesystem::path& path);

// Runs the vision model once on `count` pixel tensors laid end to end (count x 3 x S x S
// values) and answers one vector per image, L2-normalised when the model's configuration says
// so. An output that is not exactly count x embed_dim values is an error.
Result<std::vector<std::vector<float>>> embed_pixel_batch(const Embedder& embedder, std::vector<float> batch,
                                                          std::size_t count);
// One tensor; its one vector.
Result<std::vector<float>> embed_pixels(const Embedder& embedder, std::vector<float> tensor);
Result<std::vector<float>> embed_image(const Embedder& embedder, const std::filesystem::path& path);

// --- Texts -------------------------------------------------------------------------------------

// ASCII punctuation becomes space; runs of Unicode white space become one space; both ends
// trimmed.
std::string clean_query_text(std::string_view text);

// The text model's input ids for `text`: cleaned, tokenised with special tokens, cut to
// max_text_len or padded with pad_token_id up to it.
Result<std::vector<std::int64_t>> text_input_ids(const Embedder& embedder, std::string_view text);

// The text's vector (exactly embed_dim values, L2-normalised when configured).
Result<std::vector<float>> embed_text(const Embedder& embedder, std::string_view text);

struct LabelEntry {
  std::string name;
  std::string text;
};
// Each entry's text in order; the first error is the answer.
Result<std::vector<std::vector<float>>> embed_label_texts(const Embedder& embedder,
                                                          std::span<const LabelEntry> entries);

// "a photo of " + label, keyed by the label; none when embedding fails.
std::optional<KeyedVector> label_vector(const Embedder& embedder, const std::string& label);

// Divides by the Euclidean norm (summed in float); a zero vector stays zero.
void l2_normalize(std::span<float> v);

}  // namespace tolvane::index::embedder
