/*
 * Tests the path from an image or a query text to its embedding vector. The resize tests compare
 * the fast resampling with hand-worked values and with a plain version written here; the tensor
 * tests check the layout and scaling that feed the vision model. The embedding tests then run a
 * small fixture model, mostly through one shared Embedder, for single, batched, faulty and
 * concurrent calls. The last tests cover the cleaning of query text, its token ids and the vectors
 * of labels. Expected numbers such as 16 values per vector and 32 x 32 pixels belong to the
 * fixture model.
 */
#include "index/embedder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <random>
#include <atomic>
#include <thread>

#include "inference/accel.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tolvane::index::embedder {
namespace {

namespace fs = std::filesystem;
namespace ort = inference::ort;
using platform::tokenizer::Tokenizer;

const fs::path kModel = fs::path(TOLVANE_TEST_FIXTURES) / "resources" / "models" / "siglip-b16";

// The fixture model with its own configuration, or with `config` in its place.
std::shared_ptr<const Embedder> fixture_embedder(std::optional<Config> config = std::nullopt) {
  // The runtime is set up first because the session options and sessions below are created through
  // it.
  EXPECT_TRUE(inference::accel::ensure_onnx_runtime());
  auto options = ort::SessionOptions::create();
  auto vision = ort::Session::from_file(kModel / "vision.onnx", *options);
  auto text = ort::Session::from_file(kModel / "text.onnx", *options);
  auto tok = Tokenizer::from_file(kModel / "tokenizer.json");
  auto own = index::model::parse_config(*util::read_file(kModel / "config.json"));
  EXPECT_TRUE(vision && text && tok && own);
  // Passing another configuration changes what the embedder expects while the model files stay the
  // same, which is how a test gets a mismatch between the two. Each call loads its own sessions
  // and tokenizer.
  return std::make_shared<const Embedder>(std::move(*tok), config.value_or(*own), std::move(*vision),
                                          std::move(*text), 1);
}

// Loaded on the first call and kept until the program ends, so the tests pay for the model files
// once. It is const; a test that needs another configuration builds its own embedder.
const Embedder& shared_fixture() {
  static auto e = fixture_embedder();
  return *e;
}

RgbImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  RgbImage img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), rgb.begin(), rgb.end());
  return img;
}

// Pixels are stored as R, G, B in turn, so channel c starts at index c and repeats every 3 values.
std::vector<std::uint8_t> channel(const RgbImage& img, int c) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = c; i < img.pixels.size(); i += 3) out.push_back(img.pixels[i]);
  return out;
}

// For vectors of length 1 this is the cosine similarity. The start value must be a float: with a
// plain 0 the sum would be kept as an int and lose its fractions.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
}

// Triangle from 4 to 2 pixels, first result: the kernel is twice as wide and centred at 1.0, so
// pixels 0, 1 and 2 weigh 0.75, 0.75 and 0.25. With the values 0, 0 and 255 that is 255 x 0.25 /
// 1.75 = 36.4, hence 36.
TEST(Resize, FilterValuesWidenTheKernelWhenShrinkingAndClampWhenGrowing) {
  // One row; each result worked out by hand from the kernels.
  struct Case {
    std::vector<std::uint8_t> row;
    std::uint32_t width;
    Filter filter;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {{0, 0, 255, 255}, 2, Filter::CatmullRom, {21, 234}},
      {{0, 0, 255, 255}, 2, Filter::Triangle, {36, 219}},
      {{0, 255}, 4, Filter::CatmullRom, {0, 53, 202, 255}},  // the overshoot below 0 is clamped
      {{7, 8, 9}, 3, Filter::CatmullRom, {7, 8, 9}},
  };
  for (const Case& c : cases) {
    RgbImage img{static_cast<std::uint32_t>(c.row.size()), 1, {}};
    // The same value goes into all three channels, so one expected row serves for each of them.
    for (auto v : c.row) img.pixels.insert(img.pixels.end(), {v, v, v});
    RgbImage out = resize(img, c.width, 1, c.filter);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(channel(out, ch), c.expected);
    // The same along the other axis.
    RgbImage column{1, img.width, img.pixels};
    EXPECT_EQ(channel(resize(column, 1, c.width, c.filter), 0), c.expected);
  }
}

// The resampling written plainly, one value at a time: the fast passes must agree exactly.
std::vector<std::uint8_t> plain_resize(const RgbImage& img, std::uint32_t w, std::uint32_t h, Filter f) {
  // Both kernels are 1 at distance 0 and 0 at distance 1. The Catmull-Rom one goes below zero
  // between 1 and 2, which is where results outside 0 to 255 come from.
  auto kernel = [f](float x) {
    const float a = std::fabs(x);
    if (f == Filter::Triangle) return a < 1.0f ? 1.0f - a : 0.0f;
    if (a < 1.0f) return (9.0f * a * a * a - 15.0f * a * a + 6.0f) / 6.0f;
    if (a < 2.0f) return (-3.0f * a * a * a + 15.0f * a * a - 24.0f * a + 12.0f) / 6.0f;
    return 0.0f;
  };
  // Returns the weights of the source pixels that make up output pixel `out`, and sets `left` to
  // the first of them. The range is cut at the image border but keeps at least one pixel.
  auto weights = [&](std::uint32_t src, std::uint32_t dst, std::uint32_t out, std::int64_t& left) {
    const float support = f == Filter::CatmullRom ? 2.0f : 1.0f;
    // Shrinking stretches the kernel by the ratio so that every source pixel contributes; growing
    // keeps it at its natural width.
    const float ratio = float(src) / float(dst), sratio = std::max(ratio, 1.0f);
    const float centre = (float(out) + 0.5f) * ratio;
    left = std::clamp<std::int64_t>(std::int64_t(std::floor(centre - support * sratio)), 0, src - 1);
    const std::int64_t right =
        std::clamp<std::int64_t>(std::int64_t(std::ceil(centre + support * sratio)), left + 1, src);
    std::vector<float> ws;
    float sum = 0;
    // The centre is measured from the image edge, whereas pixel i has its middle at i + 0.5, hence
    // the shift by half a pixel.
    for (std::int64_t i = left; i < right; ++i) sum += ws.emplace_back(kernel((float(i) - (centre - 0.5f)) / sratio));
    // Dividing by the sum makes up for neighbours cut off at the border; without it the edges
    // would turn darker or brighter.
    for (float& x : ws) x /= sum;
    return ws;
  };
  // The vertical pass runs first and keeps floats that are neither rounded nor clamped. Rounding
  // here, or swapping the passes, could shift a result by one, and the test asks for equal bytes.
  std::vector<float> mid(std::size_t(img.width) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::int64_t left;
    auto ws = weights(img.height, h, y, left);
    for (std::uint32_t x = 0; x < img.width * 3; ++x) {
      float acc = 0;
      for (std::size_t k = 0; k < ws.size(); ++k) acc += float(img.pixels[(left + k) * img.width * 3 + x]) * ws[k];
      mid[y * img.width * 3 + x] = acc;
    }
  }
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::int64_t left;
      auto ws = weights(img.width, w, x, left);
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < ws.size(); ++k) acc += mid[(y * img.width + left + k) * 3 + c] * ws[k];
        // Clamping has to come before the cast, because converting a float outside the range of
        // uint8_t is undefined.
        out.push_back(std::uint8_t(std::round(std::clamp(acc, 0.0f, 255.0f))));
      }
    }
  }
  return out;
}

TEST(Resize, FastPassesAgreeWithThePlainAlgorithm) {
  // A fixed seed gives the same sizes and pixels on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 60; ++round) {
    RgbImage img{std::uint32_t(1 + rng() % 70), std::uint32_t(1 + rng() % 50), {}};
    for (std::size_t i = 0; i < std::size_t(img.width) * img.height * 3; ++i) img.pixels.push_back(rng() % 256);
    const auto w = std::uint32_t(1 + rng() % 60), h = std::uint32_t(1 + rng() % 60);
    if (w == img.width && h == img.height) continue;
    for (Filter f : {Filter::CatmullRom, Filter::Triangle}) {
      ASSERT_EQ(resize(img, w, h, f).pixels, plain_resize(img, w, h, f))
          << img.width << "x" << img.height << " -> " << w << "x" << h << " filter " << int(f);
    }
  }
}

TEST(Resize, UniformImagesStayUniformAtAnySize) {
  RgbImage img = solid(37, 11, {200, 10, 90});
  // Covers growing, shrinking and a change of height alone. Weights add up to 1 just within float
  // precision, so the final rounding has to bring back the exact colour.
  for (auto [w, h] : {std::pair{224u, 224u}, {5u, 3u}, {37u, 40u}}) {
    RgbImage out = resize(img, w, h, Filter::CatmullRom);
    ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 3);
    EXPECT_EQ(out.pixels, solid(w, h, {200, 10, 90}).pixels);
  }
}

TEST(ImageTensor, IsPlanarAndNormalisedPerChannel) {
  Config cfg;
  // The image already has the target size, so resampling can't alter the values. Each channel gets
  // its own mean and deviation, which makes a mix-up of channels visible.
  cfg.image_size = 2;
  cfg.mean = {0.5f, 0.0f, 1.0f};
  cfg.std = {0.5f, 1.0f, 2.0f};
  // 2 x 2 pixels, row after row: (255,0,0) (0,255,0) / (0,0,255) (255,255,255).
  RgbImage img{2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}};
  std::vector<float> t = rgb_to_tensor(img, cfg);
  const std::vector<float> expected = {
      1, -1, -1, 1,          // red: (v/255 - 0.5) / 0.5
      0, 1, 0, 1,            // green: v/255
      -0.5f, -0.5f, 0, 0,    // blue: (v/255 - 1) / 2
  };
  EXPECT_EQ(t, expected);
}

TEST(ImageTensor, DecodesFilesSqueezesPortraitsAndDropsAlpha) {
  test::TempDir tmp;
  // A portrait RGBA photo, half transparent: the top quarter red, the rest blue. Squeezed (not
  // cropped), the top rows of the tensor stay red.
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 10 * 40; ++i) {
    if (i < 10 * 10) rgba.insert(rgba.end(), {255, 0, 0, 128});
    else rgba.insert(rgba.end(), {0, 0, 255, 128});
  }
  const fs::path png = tmp.path() / "portrait.png";
  ASSERT_TRUE(stbi_write_png(png.c_str(), 10, 40, 4, rgba.data(), 10 * 4));
  auto t = image_to_tensor(shared_fixture(), png);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->size(), 3u * 32 * 32);
  // The tensor holds one full plane per channel, and 1024 is the 32 x 32 values of a plane.
  const auto at = [&](int c, int y, int x) { return (*t)[c * 1024 + y * 32 + x]; };
  for (int x = 0; x < 32; ++x) {
    // Squeezing 40 rows into 32 moves the colour edge from row 10 to row 8. The wider filter
    // reaches 2 x 1.25 = 2.5 source rows: row 5 has its centre at 6.9 and still sees just red, and
    // row 10, centred at 13.1, sees just blue. The rows between may blend and are not checked.
    for (int y : {0, 1, 2, 3, 4, 5}) {
      EXPECT_EQ(at(0, y, x), 1.0f);
      EXPECT_EQ(at(2, y, x), -1.0f);
    }
    for (int y : {10, 20, 31}) {
      EXPECT_EQ(at(0, y, x), -1.0f);
      EXPECT_EQ(at(2, y, x), 1.0f);
    }
    EXPECT_EQ(at(1, 0, x), -1.0f);  // alpha dropped, not blended
  }

  std::ofstream(tmp.path() / "broken.jpg") << "not an image";
  auto bad = embed_image(shared_fixture(), tmp.path() / "broken.jpg");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("broken.jpg"), std::string::npos);
}

TEST(Embedding, AColourImageIsNearestItsColourName) {
  test::TempDir tmp;
  const Embedder& e = shared_fixture();
  const std::pair<const char*, std::array<std::uint8_t, 3>> colours[] = {
      {"red", {230, 20, 30}}, {"green", {10, 200, 40}}, {"blue", {0, 30, 220}}, {"yellow", {240, 230, 10}}};
  std::vector<std::vector<float>> texts;
  for (const auto& [name, rgb] : colours) {
    auto v = embed_text(e, std::string("a photo of ") + name);
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->size(), 16u);
    texts.push_back(*v);
  }
  for (std::size_t i = 0; i < std::size(colours); ++i) {
    const RgbImage img = solid(64, 48, colours[i].second);
    const fs::path jpg = tmp.path() / (std::string(colours[i].first) + ".jpg");
    ASSERT_TRUE(stbi_write_jpg(jpg.c_str(), 64, 48, 3, img.pixels.data(), 95));
    auto v = embed_image(e, jpg);
    ASSERT_TRUE(v) << v.error();
    EXPECT_NEAR(dot(*v, *v), 1.0f, 1e-5);
    for (std::size_t j = 0; j < texts.size(); ++j) {
      if (j == i) continue;
      // Compares against the other names instead of a fixed score, so JPEG losses don't matter as
      // long as the own name wins.
      EXPECT_GT(dot(*v, texts[i]), dot(*v, texts[j])) << colours[i].first << " vs " << colours[j].first;
    }
  }
}

TEST(Embedding, BatchesGiveOneVectorPerImageInOrder) {
  const Embedder& e = shared_fixture();
  std::vector<float> batch;
  std::vector<std::vector<float>> singles;
  for (auto rgb : {std::array<std::uint8_t, 3>{255, 0, 0}, {0, 0, 255}, {0, 255, 0}}) {
    std::vector<float> t = rgb_to_tensor(solid(8, 8, rgb), e.config);
    // A batch is the image tensors laid end to end, with no separators; the count passed below
    // tells where to split it.
    batch.insert(batch.end(), t.begin(), t.end());
    singles.push_back(*embed_pixels(e, t));
  }
  auto vectors = embed_pixel_batch(e, batch, 3);
  ASSERT_TRUE(vectors) << vectors.error();
  ASSERT_EQ(vectors->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ((*vectors)[i].size(), 16u);
    // A small tolerance, since a batched run may add up floats in another order than a single one.
    for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR((*vectors)[i][k], singles[i][k], 1e-6);
  }
  // Red lands on the first axis.
  EXPECT_NEAR(singles[0][0], 1.0f / std::sqrt(3.0f), 1e-6);

  // One value short of three whole images: the batch must be refused, not read past its end.
  batch.pop_back();
  EXPECT_FALSE(embed_pixel_batch(e, batch, 3));
}

TEST(Embedding, OutputsOfAnotherWidthThanTheConfigurationAreErrors) {
  // The model gives 16 values per image, so 32 for two. A width of 32 is the telling case: the
  // total divides evenly by it, and a check for a remainder alone would let it pass as a single
  // vector.
  for (std::uint64_t dim : {15u, 17u, 32u}) {
    Config cfg = shared_fixture().config;
    cfg.embed_dim = dim;
    auto e = fixture_embedder(cfg);
    std::vector<float> batch(2 * 3 * 32 * 32, 0.0f);
    auto images = embed_pixel_batch(*e, batch, 2);
    ASSERT_FALSE(images) << dim;
    EXPECT_NE(images.error().find("32 values for 2 images"), std::string::npos) << images.error();
    auto text = embed_text(*e, "red");
    ASSERT_FALSE(text) << dim;
    EXPECT_NE(text.error().find("16 values"), std::string::npos) << text.error();
  }
}

// Scaling to length 1 divides by the length, which is 0 here. Unguarded, that would give NaN, and
// NaN never equals the expected 0.
TEST(Embedding, ZeroOutputsStayZeroWhenNormalised) {
  const Embedder& e = shared_fixture();
  // Grey is the mean: every channel is 0.
  std::vector<float> t(3 * 32 * 32, 0.0f);
  auto v = embed_pixels(e, t);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::vector<float>(16, 0.0f));
  // Only punctuation: the empty text, whose special tokens carry no vector here.
  auto empty = embed_text(e, " !?, ... ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, std::vector<float>(16, 0.0f));
}

TEST(Embedding, ConcurrentCallersGetWhatOneCallerGets) {
  const Embedder& e = shared_fixture();
  const std::vector<std::string> words = {"red", "blue car", "a photo of green", "yellow dog"};
  std::vector<std::vector<float>> tensors, want_images, want_texts;
  // The expected vectors are computed on this thread before the others start, so they can't be
  // affected by the concurrent calls.
  for (std::uint8_t v : {0, 60, 120, 250}) {
    tensors.push_back(rgb_to_tensor(solid(9, 7, {v, static_cast<std::uint8_t>(255 - v), 30}), e.config));
    want_images.push_back(*embed_pixels(e, tensors.back()));
  }
  for (const auto& w : words) want_texts.push_back(*embed_text(e, w));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Even threads embed images and odd ones texts. Adding t shifts the starting input, so
        // neighbouring threads tend to work on different inputs and a shared buffer would show up
        // as a wrong vector.
        const std::size_t k = (t + i) % 4;
        if (t % 2 == 0) {
          // A failed call becomes an empty vector and so counts as a mismatch. The comparison is
          // exact, as the same input goes through the same model.
          if (embed_pixels(e, tensors[k]).value_or(std::vector<float>{}) != want_images[k]) ++mismatches;
        } else if (embed_text(e, words[k]).value_or(std::vector<float>{}) != want_texts[k]) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The no-break space U+00A0 and the wide space U+3000 count as white space, while punctuation
// outside ASCII, such as the inverted question mark, is kept. Spaces at both ends go, so text of
// punctuation alone becomes empty.
TEST(QueryText, PunctuationAndWhiteSpaceRunsBecomeOneSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"red,   car!!", "red car"},
      {"  a\t(b)\n\u00a0c\u3000d  ", "a b c d"},
      {"it's_a~test`", "it s a test"},
      {"caf\u00e9 \u00bfqu\u00e9? \u3002\u65e5\u672c", "caf\u00e9 \u00bfqu\u00e9 \u3002\u65e5\u672c"},
      {"!?.,", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_query_text(in), out) << in;
}

TEST(QueryText, IdsAreCutOrPaddedToTheTextLength) {
  const Embedder& e = shared_fixture();  // max_text_len 16, pad 0, [CLS] 2, [SEP] 3
  const auto red = *e.tokenizer.token_to_id("red");
  const auto car = *e.tokenizer.token_to_id("car");
  auto shortl = text_input_ids(e, "Red,   car!!");
  ASSERT_TRUE(shortl);
  // Start id, two words, closing id, then twelve zeros of padding. The capital and the punctuation
  // of the input leave no trace in the ids.
  std::vector<std::int64_t> expected(16, 0);
  expected[0] = 2;
  expected[1] = red;
  expected[2] = car;
  expected[3] = 3;
  EXPECT_EQ(*shortl, expected);

  std::string long_text;
  for (int i = 0; i < 20; ++i) long_text += "red ";
  auto longl = text_input_ids(e, long_text);
  ASSERT_TRUE(longl);
  // Twenty words and two special ids make 22; the cut keeps the first 16, which are the start id
  // and fifteen words.
  std::vector<std::int64_t> cut(16, red);
  cut[0] = 2;  // the closing [SEP] is lost
  EXPECT_EQ(*longl, cut);
}

TEST(Labels, KeyedByTheLabelAndEmbeddedAsAPhotoOf) {
  const Embedder& e = shared_fixture();
  auto kv = label_vector(e, "red");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "red");
  // label_vector puts "a photo of" before the label but keeps the bare label as key.
  EXPECT_EQ(kv->vector, *embed_text(e, "a photo of red"));
  const LabelEntry entries[] = {{"r", "red"}, {"b", "blue"}};
  auto vs = embed_label_texts(e, entries);
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), 2u);
  // embed_label_texts, by contrast, embeds the text of each entry as it stands and returns the
  // vectors in the order of the entries.
  EXPECT_EQ((*vs)[1], *embed_text(e, "blue"));
}

}  // namespace
}  // namespace tolvane::index::embedder
