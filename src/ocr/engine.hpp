// The text-recognition engine: a detection model that maps a frame to a text-probability map
// and a recognition model that reads one upright crop per detected box, both on the CPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "inference/ort.hpp"
#include "ocr/geom.hpp"
#include "util/result.hpp"

namespace tolvane::ocr {

// The largest frame that is read: detection needs several float planes of the frame's size.
inline constexpr std::uint64_t kMaxFramePixels = 3840ull * 2160ull;
// The largest detection input: that of a frame of kMaxFramePixels (3840 × 2176).
inline constexpr std::uint64_t kMaxDetectionPixels = 3840ull * 2176ull;
// Enlarging a frame for detection stops at this many times its own pixels (or at
// kSmallDetectionPixels when that is more), so detection costs what the frame's area asks for
// and a thin banner is not blown up to the largest input.
inline constexpr std::uint64_t kMaxEnlargement = 2;
inline constexpr std::uint64_t kSmallDetectionPixels = 1024ull * 1024ull;
// The crop of a box reaches this share of the box's shorter side above and below it. Less room
// glues the words of short signs together; more shrinks the letters of long lines in the
// recogniser's 48-pixel input until narrow spaces vanish ("foxjumps").
inline constexpr float kCropMargin = 0.2f;
// Crops are read in pieces at most this many times as wide as high: the recogniser's cost
// grows with the square of its input's width.
inline constexpr float kMaxPieceRatio = 40.0f;

struct OcrEngine {
  inference::ort::Session detection;
  inference::ort::Session recognition;
  // Class index → text: the blank, the lines of the "character" metadata, a space.
  std::vector<std::string> dictionary;
  // The most classes a recognition output had so far (to notice a dictionary that is short).
  std::size_t classes_seen = 0;
};

// One CPU session: no memory arena, no memory pattern, no spinning, optimisation level 3,
// 2 intra-op threads.
Result<inference::ort::Session> ocr_session(const std::filesystem::path& model);

// The dictionary of a "character" metadata value.
std::vector<std::string> dictionary_of(std::string_view characters);

// Loads both models; "OCR model has no charset" when rec.onnx has no "character" entry.
Result<OcrEngine> load_ocr_engine(const std::filesystem::path& det, const std::filesystem::path& rec);

// The detection input size of a frame: the shorter side enlarged to 480 (never reduced), both
// sides rounded to multiples of 32, at least 32; never more than kMaxDetectionPixels nor more
// than kMaxEnlargement times the frame's pixels (or kSmallDetectionPixels): a long thin frame
// is enlarged less, and its long side shortened when rounding overshoots.
std::pair<std::uint32_t, std::uint32_t> detection_size(std::uint32_t w, std::uint32_t h);

// Boxes in reading order: by line (a box starts a new line when it lies at least half the
// previous box's height below it), then left to right.
std::vector<TextBox> reading_order(std::vector<TextBox> boxes);

// The box cut out upright, with a margin of kCropMargin × its shorter side above and below the
// line (the boxes hug the letters; without room around them the recogniser reads the gaps
// between words as nothing). A box at least 1.5 times as high as wide is turned a quarter
// counter-clockwise.
RgbImage crop_text_box(const RgbImage& image, const TextBox& box);

// Where a crop wider than kMaxPieceRatio × its height is cut into pieces: each cut lies in the
// middle of the widest run of background columns (those of least contrast) in the last half of
// a piece's longest reach, so it falls between words where it can, else between letters.
// `space` tells that the run is wide enough to be a gap between words.
struct CropCut {
  std::uint32_t x = 0;
  bool space = false;
};
std::vector<CropCut> crop_cuts(const RgbImage& crop);

// Width of a recognition batch whose widest crop has this width/height ratio (at least 320),
// and the width one crop of the batch is resized to (never more than the batch width). Both in
// 32-bit floats, so the two always agree.
std::uint32_t batch_width(float max_ratio);
std::uint32_t crop_target_width(float ratio, std::uint32_t batch_width);

struct Decoded {
  std::string text;
  float confidence = 0.0f;
  std::size_t count = 0;  // characters kept
};
// Greedy CTC over T steps of C values: the best class per step, blanks (0), repeats and
// classes outside the dictionary skipped; confidence the mean of the kept steps' values.
Decoded ctc_greedy_decode(std::span<const float> steps, std::size_t t, std::size_t c,
                          const std::vector<std::string>& dictionary);

// The texts of a frame (8-bit RGB) in reading order, each trimmed; an error text when a model
// run fails or gives an output of the wrong shape. The engine stays usable.
Result<std::vector<std::string>> run_ocr(OcrEngine& engine, const RgbImage& image);

}  // namespace tolvane::ocr
