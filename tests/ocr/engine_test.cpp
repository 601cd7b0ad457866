// The text-recognition engine: box geometry on made-up maps, reading order, crops, decoding,
// the faulty tiny models, and real detection and recognition weights reading rendered text.
#include "ocr/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "index/text.hpp"
#include "inference/accel.hpp"
#include "util/files.hpp"

namespace tolvane::ocr {
namespace {

namespace fs = std::filesystem;

const fs::path kTiny = fs::path(TOLVANE_TEST_FIXTURES) / "ocr-tiny";
const fs::path kReal = fs::path(TOLVANE_TEST_FIXTURES) / "ocr-real";

// The non-empty lines of a text.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = std::min(text.find('\n', i), text.size());
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

TEST(OcrGeometry, DetectionSizes) {
  const struct {
    std::uint32_t w, h, dw, dh;
  } cases[] = {{640, 360, 864, 480},  {1920, 1080, 1920, 1088}, {100, 50, 960, 480}, {500, 700, 512, 704},
               {480, 480, 480, 480},  {16, 16, 480, 480},       {360, 640, 480, 864}, {1, 1, 480, 480},
               {568, 320, 864, 480},
               // Long thin frames are enlarged only up to twice their pixels (or 1024 × 1024
               // pixels); rounding to 32 takes what overshoots from the long side.
               {1, 100, 96, 10240},   {8000, 200, 11104, 288},  {20000, 200, 27776, 288}, {60000, 50, 84864, 64},
               {3840, 2160, 3840, 2176}, {2160, 3840, 2176, 3840}, {1, 100000, 32, 32768},
               {2896, 2864, 2880, 2880}};
  for (const auto& c : cases) {
    EXPECT_EQ(detection_size(c.w, c.h), std::pair(c.dw, c.dh)) << c.w << "x" << c.h;
    const std::uint64_t pixels = std::uint64_t{c.dw} * c.dh;
    EXPECT_LE(pixels, kMaxDetectionPixels) << c.w << "x" << c.h;
    EXPECT_LE(pixels, std::max(kSmallDetectionPixels, kMaxEnlargement * c.w * c.h)) << c.w << "x" << c.h;
  }
}

// A map of w x h with value v inside the rectangle [x0, x1) x [y0, y1).
std::vector<float> map_with(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                            std::uint32_t y1, float v, std::vector<float> base = {}) {
  if (base.empty()) base.assign(static_cast<std::size_t>(w) * h, 0.0f);
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) base[static_cast<std::size_t>(y) * w + x] = v;
  return base;
}

TEST(OcrGeometry, BoxesFromMaps) {
  // Nothing above the threshold (0.3 itself is background), and a single pixel.
  EXPECT_TRUE(boxes_from_map(map_with(40, 20, 0, 0, 40, 20, 0.3f), 40, 20, 40, 20).empty());
  EXPECT_TRUE(boxes_from_map(map_with(40, 20, 5, 5, 6, 6, 0.9f), 40, 20, 40, 20).empty());
  // The mean over the component decides: exactly 0.5 passes, 0.4999 does not.
  EXPECT_EQ(boxes_from_map(map_with(40, 20, 0, 0, 40, 20, 0.5f), 40, 20, 40, 20).size(), 1u);
  EXPECT_TRUE(boxes_from_map(map_with(40, 20, 0, 0, 40, 20, 0.4999f), 40, 20, 40, 20).empty());

  // A horizontal line: P0 top-left, P1 top-right, P3 bottom-left; scaled to a frame twice as big.
  auto horizontal = boxes_from_map(map_with(100, 40, 10, 10, 60, 20, 0.9f), 100, 40, 200, 80);
  ASSERT_EQ(horizontal.size(), 1u);
  const auto& h = horizontal[0].p;
  EXPECT_LT(h[0].x, h[1].x);
  EXPECT_FLOAT_EQ(h[0].y, h[1].y);
  EXPECT_LT(h[0].y, h[3].y);
  // The dilated region is 51 x 11 map pixels, grown by 7.24 on every side.
  EXPECT_NEAR(h[0].x, 5.52f, 0.05f);
  EXPECT_NEAR(h[0].y, 5.52f, 0.05f);
  EXPECT_NEAR(h[1].x, 136.48f, 0.05f);

  // An upright region: P0 top-right with P1 straight below it.
  auto upright = boxes_from_map(map_with(40, 100, 10, 10, 20, 70, 0.9f), 40, 100, 40, 100);
  ASSERT_EQ(upright.size(), 1u);
  const auto& u = upright[0].p;
  EXPECT_FLOAT_EQ(u[0].x, u[1].x);
  EXPECT_GT(u[1].y, u[0].y);
  EXPECT_GT(u[0].x, u[3].x);

  // A region reaching past the right edge ends exactly at w - 1.
  auto edge = boxes_from_map(map_with(100, 40, 60, 10, 100, 20, 0.9f), 100, 40, 100, 40);
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0].p[1].x, 99.0f);

  // Only the first 1000 regions are looked at: 1000 specks, then a real line.
  std::vector<float> specks(3100 * 40, 0.0f);
  for (std::uint32_t i = 0; i < 1000; ++i) specks[i * 3] = 0.9f;
  specks = map_with(3100, 40, 100, 20, 300, 30, 0.9f, specks);
  EXPECT_TRUE(boxes_from_map(specks, 3100, 40, 3100, 40).empty());
  specks[0] = 0.0f;  // 999 specks: the line is the 1000th region
  EXPECT_EQ(boxes_from_map(specks, 3100, 40, 3100, 40).size(), 1u);
}

TextBox rect(float x, float y, float w, float h) { return TextBox{{Pt{x, y}, Pt{x + w, y}, Pt{x + w, y + h}, Pt{x, y + h}}}; }

TEST(OcrGeometry, ReadingOrder) {
  const struct {
    const char* what;
    std::vector<TextBox> boxes;
    std::vector<float> xs;  // P0.x in reading order
  } cases[] = {
      {"a slightly higher right box stays on the line", {rect(100, 10, 50, 20), rect(10, 14, 50, 20)}, {10, 100}},
      {"steps of 0.4 heights make one line", {rect(40, 12.0f + 0.0f, 5, 10), rect(30, 16, 5, 10), rect(20, 20, 5, 10), rect(10, 24, 5, 10)}, {10, 20, 30, 40}},
      {"half a height below starts a line", {rect(100, 10, 50, 20), rect(10, 20, 50, 20)}, {100, 10}},
      {"two lines of two", {rect(300, 100, 50, 20), rect(10, 102, 50, 20), rect(300, 10, 50, 20), rect(10, 9, 50, 20)}, {10, 300, 10, 300}},
  };
  for (const auto& c : cases) {
    std::vector<float> xs;
    for (const auto& b : reading_order(c.boxes)) xs.push_back(b.p[0].x);
    EXPECT_EQ(xs, c.xs) << c.what;
  }
}

TEST(OcrGeometry, CropsAreUprightAndBatchWidthsAgree) {
  RgbImage frame{200, 200, std::vector<std::uint8_t>(200 * 200 * 3, 128)};
  // The crop has 0.2 × the shorter side of room above and below the line, none along it; the
  // turn is decided on the box itself.
  const struct {
    float h;
    bool turned;
    std::uint32_t w_out, h_out;
  } crops[] = {{59, false, 40, 75}, {60, true, 60, 56}, {80, true, 80, 56}, {20, false, 40, 28}};
  for (const auto& c : crops) {
    const RgbImage crop = crop_text_box(frame, rect(10, 10, 40, c.h));
    EXPECT_EQ(std::pair(crop.width, crop.height), std::pair(c.w_out, c.h_out)) << c.h;
  }
  // A quarter turn counter-clockwise: the box's top-left pixel ends up bottom-left.
  RgbImage marked{4, 8, std::vector<std::uint8_t>(4 * 8 * 3, 0)};
  marked.pixels[0] = 255;
  const RgbImage turned = crop_text_box(marked, rect(0, 0, 4, 8));
  ASSERT_EQ(std::pair(turned.width, turned.height), std::pair(8u, 6u));
  EXPECT_GT(turned.pixels[(5 * 8 + 0) * 3], 0);
  EXPECT_EQ(turned.pixels[0], 0);
  // The room above and below a line is the frame's own picture there.
  RgbImage lined{100, 40, std::vector<std::uint8_t>(100 * 40 * 3, 255)};
  for (std::size_t i = 0; i < 2 * 100 * 3; ++i) lined.pixels[(12 * 100) * 3 + i] = 0;  // dark rows at y = 12, 13
  const RgbImage room = crop_text_box(lined, rect(0, 14, 100, 10));  // the line spans y 14 to 24
  ASSERT_EQ(std::pair(room.width, room.height), std::pair(100u, 14u));
  EXPECT_EQ(room.pixels[(0 * 100 + 50) * 3], 0) << "the rows 1 and 2 pixels above the box are in the crop";
  EXPECT_EQ(room.pixels[(13 * 100 + 50) * 3], 255);

  const struct {
    float max_ratio;
    std::uint32_t width;
  } widths[] = {{2.0f, 320}, {3.0f, 320}, {6.6666665f, 320}, {10.0f, 480}, {0.0f, 320}};
  for (const auto& w : widths) EXPECT_EQ(batch_width(w.max_ratio), w.width) << w.max_ratio;
  EXPECT_EQ(crop_target_width(2.0f, 320), 96u);
  // The widest crop of a batch always fits the batch it set the width of.
  for (float r : {6.6666665f, 6.666667f, 7.0f, 10.0f, 13.37f, 0.01f})
    EXPECT_LE(crop_target_width(r, batch_width(r)), batch_width(r)) << r;
}

// A crop far wider than high is cut between words where it can: in the middle of the widest
// gap in the last half of each piece's reach, and only there.
TEST(OcrGeometry, WideCropsAreCutInTheirGaps) {
  // 40 high: words of five letters 12 wide with gaps of 3, a space of 12 after each word.
  constexpr std::uint32_t kH = 40, kW = 4000;
  RgbImage crop{kW, kH, std::vector<std::uint8_t>(std::size_t{kW} * kH * 3, 230)};
  std::vector<bool> ink(kW, false);
  for (std::uint32_t x = 0, k = 0; x + 12 <= kW; ++k) {
    for (std::uint32_t c = x; c < x + 12; ++c) ink[c] = true;
    x += 12 + (k % 5 == 4 ? 12 : 3);
  }
  for (std::uint32_t x = 0; x < kW; ++x)
    if (ink[x])
      for (std::uint32_t y = 8; y < 32; ++y)
        for (int ch = 0; ch < 3; ++ch) crop.pixels[(std::size_t{y} * kW + x) * 3 + ch] = 20;
  const auto cuts = crop_cuts(crop);
  ASSERT_EQ(cuts.size(), 2u);
  std::uint32_t from = 0;
  for (const CropCut& cut : cuts) {
    EXPECT_LE(cut.x - from, static_cast<std::uint32_t>(kMaxPieceRatio * kH)) << cut.x;
    EXPECT_GT(cut.x - from, static_cast<std::uint32_t>(kMaxPieceRatio * kH / 2)) << cut.x;
    EXPECT_TRUE(cut.space) << cut.x;
    // In the middle of a word space: the ink lies 6 columns either side.
    EXPECT_FALSE(ink[cut.x - 6] || ink[cut.x] || ink[cut.x + 5]) << cut.x;
    EXPECT_TRUE(ink[cut.x - 7] && ink[cut.x + 6]) << cut.x;
    from = cut.x;
  }
  // Letters without a word space: cut between two letters, not a space; a crop that fits is not cut.
  for (std::uint32_t x = 0; x < kW; ++x) ink[x] = x % 15 < 12;
  for (std::uint32_t x = 0; x < kW; ++x)
    for (std::uint32_t y = 8; y < 32; ++y)
      for (int ch = 0; ch < 3; ++ch) crop.pixels[(std::size_t{y} * kW + x) * 3 + ch] = ink[x] ? 20 : 230;
  const auto letters = crop_cuts(crop);
  ASSERT_FALSE(letters.empty());
  for (const CropCut& cut : letters) {
    EXPECT_FALSE(cut.space) << cut.x;
    EXPECT_FALSE(ink[cut.x]) << cut.x;
  }
  EXPECT_TRUE(crop_cuts(RgbImage{1600, kH, std::vector<std::uint8_t>(std::size_t{1600} * kH * 3, 20)}).empty());
}

TEST(OcrDecode, GreedyCtcAndDictionary) {
  EXPECT_EQ(dictionary_of("a\nb\r\nc\n"), (std::vector<std::string>{"", "a", "b", "c", " "}));
  EXPECT_EQ(dictionary_of("a\n\nb"), (std::vector<std::string>{"", "a", "", "b", " "}));
  const std::vector<std::string> dict{"", "a", "b", "c", "d", "e", " "};
  const std::size_t classes = 9;  // two more than the dictionary: read as blanks
  auto steps = [&](std::vector<std::size_t> best, float value = 0.9f) {
    std::vector<float> v(best.size() * classes, 0.0f);
    for (std::size_t s = 0; s < best.size(); ++s) v[s * classes + best[s]] = value;
    return v;
  };
  const struct {
    std::vector<std::size_t> best;
    std::string text;
  } cases[] = {{{0, 5, 5, 0, 5}, "ee"}, {{5, 5, 5}, "e"}, {{1, 8, 1}, "aa"}, {{0, 0}, ""}, {{6, 2, 6}, " b "}};
  for (const auto& c : cases) {
    auto d = ctc_greedy_decode(steps(c.best), c.best.size(), classes, dict);
    EXPECT_EQ(d.text, c.text);
    EXPECT_FLOAT_EQ(d.confidence, c.text.empty() ? 0.0f : 0.9f);
  }
}

// Frames of the tiny colour models: saturated rectangles on black.
RgbImage colour_frame(std::uint32_t w, std::uint32_t h, std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, int>> rects) {
  RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 0)};
  for (auto [x0, y0, x1, y1, channel] : rects)
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) img.pixels[(static_cast<std::size_t>(y) * w + x) * 3 + channel] = 255;
  return img;
}

class OcrEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(inference::accel::ensure_onnx_runtime()); }
};

TEST_F(OcrEngineTest, TinyModelsAndTheirFaults) {
  auto missing_charset = load_ocr_engine(kTiny / "det.onnx", kTiny / "rec_no_charset.onnx");
  ASSERT_FALSE(missing_charset);
  EXPECT_EQ(missing_charset.error(), "OCR model has no charset");
  EXPECT_FALSE(load_ocr_engine(kTiny / "no-such.onnx", kTiny / "rec.onnx"));
  EXPECT_FALSE(load_ocr_engine(kTiny / "det.onnx", kTiny / "no-such.onnx"));

  auto engine = load_ocr_engine(kTiny / "det.onnx", kTiny / "rec.onnx");
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->dictionary, (std::vector<std::string>{"", "b", "g", "r", " "}));
  const RgbImage two = colour_frame(320, 180, {{20, 60, 120, 100, 1}, {180, 62, 300, 102, 0}});
  auto texts = run_ocr(*engine, two);
  ASSERT_TRUE(texts) << texts.error();
  EXPECT_EQ(*texts, (std::vector<std::string>{"g", "r"}));
  auto nothing = run_ocr(*engine, colour_frame(1, 1, {}));
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_TRUE(nothing->empty());
  EXPECT_FALSE(run_ocr(*engine, RgbImage{}));

  for (const char* det : {"det_rank3.onnx", "det_other_name.onnx"}) {
    auto bad = load_ocr_engine(kTiny / det, kTiny / "rec.onnx");
    ASSERT_TRUE(bad) << bad.error();
    auto r = run_ocr(*bad, two);
    EXPECT_FALSE(r) << det;
    EXPECT_FALSE(run_ocr(*bad, two)) << det << ": the engine is still usable and still fails";
  }

  auto short_dict = load_ocr_engine(kTiny / "det.onnx", kTiny / "rec_short_dict.onnx");
  ASSERT_TRUE(short_dict);
  auto partial = run_ocr(*short_dict, two);
  ASSERT_TRUE(partial) << partial.error();
  // Green is now the last entry (a space, trimmed away) and red lies past the dictionary.
  EXPECT_TRUE(partial->empty());
  EXPECT_GT(short_dict->classes_seen, short_dict->dictionary.size());
}

TEST_F(OcrEngineTest, RealWeightsReadRenderedText) {
  auto engine = load_ocr_engine(kReal / "det.onnx", kReal / "rec.onnx");
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ(engine->dictionary.size(), 6625u);
  const struct {
    const char* frame;
    std::vector<std::string> lines;
  } cases[] = {
      {"sizes.png", {"EXIT", "Platform 4"}},
      {"rotated.png", {"Station Road"}},
      {"columns.png", {"Coffee", "Water", "Bread", "Apples"}},
      {"chinese.png", {"欢迎光临"}},
      {"blank.png", {}},
      // Signs of several words on frames of the stored size keep the spaces between the words.
      {"welcome.png", {"WELCOME TO BRIGHTON"}},
      {"parking.png", {"NO PARKING ANY TIME"}},
      {"gate.png", {"Gate 12 Departures"}},
      // One line 50 times as wide as high: read in pieces, joined with the space at each cut.
      {"banner.png", {std::string(index::trim_unicode_space(*util::read_file(kReal / "frames" / "banner.txt")))}},
      // Long lines of small letters keep their narrowest spaces too.
      {"lines.png", lines_of(*util::read_file(kReal / "frames" / "lines.txt"))},
  };
  for (const auto& c : cases) {
    auto image = index::embedder::decode_rgb(kReal / "frames" / c.frame);
    ASSERT_TRUE(image) << image.error();
    auto lines = run_ocr(*engine, *image);
    ASSERT_TRUE(lines) << c.frame << ": " << lines.error();
    EXPECT_EQ(*lines, c.lines) << c.frame;
  }
  EXPECT_LE(engine->classes_seen, engine->dictionary.size());
}

}  // namespace
}  // namespace tolvane::ocr
