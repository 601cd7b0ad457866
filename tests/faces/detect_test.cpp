/*
 * Checks the face detector's steps around the model, and the alignment that follows, on made-up
 * images and outputs without running a model. detector_input scales a picture into a 640 × 640
 * tensor, decode_detections turns the outputs of three strides into boxes and landmarks in picture
 * coordinates, and suppress_overlaps thins out the boxes. align_face then uses the landmarks to
 * warp a face into a 112 × 112 picture. The scale from the first step has to reach the decoding,
 * which divides by it. The warp is checked against the answers of a Python script.
 */
#include "faces/detect.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/process.hpp"
#include "util/json.hpp"

namespace tolvane::faces {
namespace {

// A single colour stays the same under any scaling, so the tests can expect exact values.
RgbImage image_of(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{w, h, {}};
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

TEST(FaceDetector, InputFillsTheTopLeftCornerInBlueGreenRedPlanes) {
  struct Case {
    std::uint32_t w, h, rw, rh;
  };
  // rw and rh are the size after the longer side is scaled to 640, up or down: 1280 × 720 is
  // halved to 640 × 360, and 400 × 300 grows by 1.6 to 640 × 480.
  const Case cases[] = {{1280, 720, 640, 360}, {400, 300, 640, 480}, {1, 1, 640, 640}, {8000, 8000, 640, 640},
                        {640, 1, 640, 1}};
  const std::size_t plane = 640 * 640;
  for (const auto& c : cases) {
    const DetectorInput in = detector_input(image_of(c.w, c.h, 10, 20, 30));
    ASSERT_EQ(in.tensor.size(), plane * 3);
    // The tensor holds one whole colour plane after another, unlike the image, where the three
    // bytes of a pixel lie together.
    const auto at = [&](int p, std::uint32_t x, std::uint32_t y) { return in.tensor[p * plane + y * 640 + x]; };
    EXPECT_EQ(at(0, c.rw - 1, c.rh - 1), 30.0f) << c.w;  // blue first
    EXPECT_EQ(at(1, 0, 0), 20.0f);
    EXPECT_EQ(at(2, 0, 0), 10.0f);
    // Without this guard x = 640 would index the first pixel of the next row, which may be filled.
    if (c.rw < 640) {
      EXPECT_EQ(at(1, c.rw, 0), 0.0f);
    }
    if (c.rh < 640) {
      EXPECT_EQ(at(1, 0, c.rh), 0.0f);
    }
  }
}

// Buffers kept from one frame to the next hold the previous frame: every value is written again.
TEST(FaceDetector, ReusedBuffersGiveWhatFreshOnesGive) {
  std::vector<float> tensor(640 * 640 * 3);
  std::vector<float> aligned;
  FaceDetection face;
  face.landmarks = {30, 40, 60, 40, 45, 55, 33, 70, 57, 70};
  // The first image fills the whole tensor with bright values, so anything a later, smaller one
  // fails to clear shows up. The empty image comes last and has to clear everything.
  const RgbImage images[] = {image_of(640, 640, 250, 250, 250), image_of(1280, 720, 10, 20, 30),
                             image_of(300, 500, 40, 50, 60), image_of(640, 200, 70, 80, 90), image_of(0, 0, 0, 0, 0)};
  for (const RgbImage& img : images) {
    const float scale = fill_detector_input(img, tensor.data());
    const DetectorInput fresh = detector_input(img);
    EXPECT_EQ(scale, fresh.scale) << img.width;
    EXPECT_TRUE(tensor == fresh.tensor) << img.width << "x" << img.height;
    if (img.width == 0) continue;
    // No pixel can give 1e6, so a value left unwritten is noticed, black ones included. In the
    // first round the vector is still empty and align_face_into has to size it.
    aligned.assign(aligned.size(), 1e6f);
    align_face_into(img, face, aligned);
    EXPECT_TRUE(aligned == align_face(img, face)) << img.width;
  }
}

// One stride's outputs with `n` anchors, all zero but the listed anchors.
struct Outputs {
  // Four vectors per stride, in this order: class score, objectness, 4 box values and 10 landmark
  // values per anchor. Stride 8 has 80 × 80 = 6400 anchors, stride 16 has 1600 and stride 32 has
  // 400.
  std::array<std::vector<float>, 12> v;
  Outputs() {
    for (int k = 0; k < 3; ++k) {
      const std::size_t n = (640 / kStrides[k]) * (640 / kStrides[k]);
      v[4 * k].assign(n, 0.0f);
      v[4 * k + 1].assign(n, 0.0f);
      v[4 * k + 2].assign(n * 4, 0.0f);
      v[4 * k + 3].assign(n * 10, 0.0f);
    }
  }
  void anchor(int k, std::size_t i, float cls, float obj, std::array<float, 4> box = {0, 0, 0, 0}) {
    v[4 * k][i] = cls;
    v[4 * k + 1][i] = obj;
    for (int j = 0; j < 4; ++j) v[4 * k + 2][4 * i + j] = box[j];
  }
  std::array<StrideOutputs, 3> spans() const {
    std::array<StrideOutputs, 3> s;
    for (int k = 0; k < 3; ++k) s[k] = {v[4 * k], v[4 * k + 1], v[4 * k + 2], v[4 * k + 3]};
    return s;
  }
};

TEST(FaceDetector, DecodesScoresBoxesAndLandmarks) {
  Outputs o;
  // The score is the square root of class score times objectness, so 0.85² × 1 gives 0.85, which
  // is just enough to be kept. Index 81 is 1 × 80 + 1.
  o.anchor(0, 81, 0.85f * 0.85f, 1.0f);                        // stride 8, row 1, col 1: exactly 0.85
  o.anchor(0, 82, 0.8499f, 0.8499f);                           // below
  // Offsets are added to the column and row and multiplied by the stride, while sizes are
  // exponentials times the stride. This gives centre (24, 12) and size 32 × 16; dividing by the
  // scale 0.5 makes the box x 16, y 8, 64 wide and 32 high.
  o.anchor(1, 41, 1.0f, 1.0f, {0.5f, -0.25f, std::log(2.0f), 0.0f});  // stride 16, row 1, col 1
  o.anchor(2, 3, std::nanf(""), 1.0f);                         // NaN score
  // exp(1000) is infinite as a float, so the box has no usable width even though its score passes.
  o.anchor(2, 4, 2.0f, 1.0f, {0, 0, 1000.0f, 0});              // score clamped to 1; box overflows: dropped
  o.v[4 * 1 + 3][41 * 10 + 4] = 0.5f;                          // landmark 3 x of the stride-16 anchor
  auto d = decode_detections(o.spans(), 0.5f);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->size(), 2u);
  const FaceDetection& a = (*d)[0];
  EXPECT_NEAR(a.score, 0.85f, 1e-6);
  EXPECT_FLOAT_EQ(a.x, (8 - 4) / 0.5f);  // centre (8, 8), 8 × 8 box, scale 0.5
  EXPECT_FLOAT_EQ(a.w, 16.0f);
  const FaceDetection& b = (*d)[1];
  EXPECT_FLOAT_EQ(b.score, 1.0f);
  EXPECT_FLOAT_EQ(b.x, ((0.5f + 1) * 16 - 16) / 0.5f);  // cx 24, bw 32
  EXPECT_FLOAT_EQ(b.y, ((-0.25f + 1) * 16 - 8) / 0.5f);
  EXPECT_FLOAT_EQ(b.w, 64.0f);
  EXPECT_FLOAT_EQ(b.h, 32.0f);
  // Landmarks are decoded like box centres: x is 1.5 × 16 / 0.5 = 48, and y, with its offset left
  // at zero, is 16 / 0.5 = 32.
  EXPECT_FLOAT_EQ(b.landmarks[4], (0.5f + 1) * 16 / 0.5f);
  EXPECT_FLOAT_EQ(b.landmarks[5], 1 * 16 / 0.5f);
}

TEST(FaceDetector, OutputsTooShortForTheirAnchorsAreAMismatch) {
  for (int which : {1, 2, 3}) {
    Outputs o;
    // Takes one value off the objectness, box or landmark output of the third stride, so only the
    // last anchor lacks data. The lengths must be checked before reading, or that anchor would be
    // read past the end.
    o.v[4 * 2 + which].resize(o.v[4 * 2 + which].size() - 1);
    auto d = decode_detections(o.spans(), 1.0f);
    ASSERT_FALSE(d) << which;
    EXPECT_NE(d.error().find("stride 32"), std::string::npos);
  }
}

FaceDetection box(float x, float y, float w, float h, float score) {
  FaceDetection d;
  d.x = x, d.y = y, d.w = w, d.h = h, d.score = score;
  return d;
}

TEST(FaceDetector, SuppressionKeepsTheBetterOfOverlappingBoxes) {
  // Width 10: a shift of s overlaps (10 − s) / (10 + s); 0.3 at s = 70/13, 0.29 just beyond.
  const float s30 = 70.0f / 13.0f;
  // The first pair overlaps by just over 0.3 and loses its weaker box. The second pair is shifted
  // by 5.5, an overlap of 4.5 / 15.5 = 0.29. Results come back by falling score, not in input
  // order.
  auto kept = suppress_overlaps({box(0, 0, 10, 1, 0.9f), box(s30 - 1e-4f, 0, 10, 1, 0.95f), box(100, 0, 10, 1, 0.9f),
                                 box(100 + 5.5f, 0, 10, 1, 0.91f)});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.95f);
  EXPECT_FLOAT_EQ(kept[1].score, 0.91f);
  EXPECT_FLOAT_EQ(kept[2].score, 0.9f);
  EXPECT_FLOAT_EQ(kept[2].x, 100.0f);  // overlap 0.29: both stay

  // Equal scores keep their order, which decides the survivor.
  auto tie = suppress_overlaps({box(0, 0, 10, 10, 0.9f), box(1, 0, 10, 10, 0.9f)});
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].x, 0.0f);
  EXPECT_NEAR(box_overlap(box(0, 0, 10, 1, 1), box(s30, 0, 10, 1, 1)), 0.3f, 1e-6);
}

TEST(FaceAlignment, MatchesOpenCvSimilarityAndWarp) {
  // A smooth image (bilinear sampling of it is nearly exact) with every value at least 10.
  const std::uint32_t W = 180, H = 150;
  RgbImage img{W, H, std::vector<std::uint8_t>(W * H * 3)};
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = &img.pixels[(y * W + x) * 3];
      // The largest value is 10 + 179 = 189, so no byte wraps round. The lower bound of 10 means
      // that a zero in the aligned face can only stand for a sample that was not taken.
      p[0] = static_cast<std::uint8_t>(10 + x);
      p[1] = static_cast<std::uint8_t>(10 + y);
      p[2] = static_cast<std::uint8_t>(10 + (x + 2 * y) / 3);
    }
  const std::vector<std::array<float, 10>> faces = {
      {60, 50, 90, 52, 76, 70, 63, 88, 88, 89},         // nearly upright
      {70, 40, 98, 58, 78, 72, 58, 80, 80, 98},         // turned
      {150, 100, 178, 98, 165, 118, 152, 140, 175, 139},  // at the right and bottom edges
      {20, 20, 40, 20, 30, 30, 22, 40, 38, 40},          // small, scaled up
  };
  util::json req;
  req["width"] = W;
  req["height"] = H;
  req["pixels"] = img.pixels;
  req["faces"] = util::json::array();
  for (const auto& f : faces) req["faces"].push_back(f);
  platform::ProcessOptions opts;
  opts.argv = {"/usr/bin/python3", std::string(TOLVANE_TEST_DATA) + "/../fixtures/align_oracle.py"};
  opts.stdin_data = req.dump();
  // The script gets the image and landmarks as JSON on standard input. Without a working Python
  // the test fails; it is not skipped.
  auto run = platform::run_process(opts);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto answer = util::parse_json(run->out);
  ASSERT_TRUE(answer);
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const auto& oracle = (*answer)["faces"][f];
    const Similarity s = similarity_to_template(faces[f]);
    const auto m = oracle["matrix"];
    EXPECT_NEAR(m[0][0].get<double>(), s.a, 1e-5) << f;
    EXPECT_NEAR(m[1][0].get<double>(), s.b, 1e-5) << f;
    EXPECT_NEAR(m[0][1].get<double>(), -s.b, 1e-5) << f;
    // The matrix is (a, −b; b, a) plus a shift that carries the point (mpx, mpy) onto (mqx, mqy).
    // The shift multiplies a and b by pixel coordinates, which magnifies their rounding errors,
    // hence the wider tolerance.
    EXPECT_NEAR(m[0][2].get<double>(), s.mqx - s.a * s.mpx + s.b * s.mpy, 1e-3) << f;
    EXPECT_NEAR(m[1][2].get<double>(), s.mqy - s.b * s.mpx - s.a * s.mpy, 1e-3) << f;

    FaceDetection d;
    d.landmarks = faces[f];
    const std::vector<float> ours = align_face(img, d);
    const auto& theirs = oracle["aligned"];
    ASSERT_EQ(theirs.size(), ours.size());
    std::size_t compared = 0, black = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (ours[i] == 0.0f) {
        ++black;  // sample outside the image or its 2 × 2 neighbourhood past the edge
        continue;
      }
      ++compared;
      ASSERT_NEAR(ours[i], theirs[i].get<double>(), 0.15) << "face " << f << " value " << i;
    }
    // Black values are skipped above, so without this bound an almost entirely black result would
    // pass.
    EXPECT_GT(compared, ours.size() / 4) << f;
    if (f == 2) {
      EXPECT_GT(black, 0u);  // the edge face reaches past the image
    }
  }
}

TEST(FaceAlignment, TheLastColumnAndRowNeverServeAsTopLeftNeighbour) {
  // Landmarks equal to the template: the transform is the identity, so output (u, v) samples
  // the image at (u, v) exactly.
  RgbImage img = image_of(112, 112, 200, 100, 50);
  FaceDetection d;
  d.landmarks = kAlignmentTemplate;
  const auto out = align_face(img, d);
  const auto at = [&](int u, int v) { return out[(v * 112 + u) * 3]; };
  EXPECT_NEAR(at(0, 0), 200.0f, 1e-3);
  // Bilinear sampling reads the pixel to the right and the one below as well, so 110 is the last
  // index whose neighbours, at 111, still lie inside the image.
  EXPECT_NEAR(at(110, 110), 200.0f, 1e-3);
  EXPECT_EQ(at(111, 50), 0.0f);
  EXPECT_EQ(at(50, 111), 0.0f);
  // Degenerate landmarks (all one point) give a black face, not a crash.
  d.landmarks.fill(5.0f);
  // Five equal points have no spread, and a fit that divided by it would give NaN. Only finite
  // values are asked for here.
  for (float v : align_face(img, d)) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace tolvane::faces
