/*
 * Checks the arithmetic that turns a tracked subject into a moving crop: the share of the frame
 * that fits a target aspect, and a track of centres that is smoothed, held inside the frame and
 * thinned to few keyframes. Aspect texts and JSON requests are read by the same tables of input
 * and expected result. No test shares state with another, and the expected numbers pin the
 * thresholds, so a changed constant in the geometry fails here.
 */
#include "clip_tools/reframe_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::clip_tools::reframe {
namespace {

using util::json;

TEST(ReframeGeometry, CropFractions) {
  // Only the side that is too long is cut, by the ratio of the aspects: 9:16 out of 16:9 keeps
  // 0.5625 / 1.7778 = 0.31640625 of the width. 1:100 would keep 0.0056 and is raised to 0.05,
  // while a target just 0.0009 away counts as equal.
  struct Case {
    double source, target, cw, ch;
  } cases[] = {
      {16.0 / 9, 9.0 / 16, 0.31640625, 1}, {16.0 / 9, 1, 0.5625, 1},        {16.0 / 9, 16.0 / 9, 1, 1},
      {0.5625, 16.0 / 9, 1, 0.31640625},   {16.0 / 9, 1.0 / 100, 0.05, 1},  {16.0 / 9, 16.0 / 9 + 0.0009, 1, 1},
  };
  for (const auto& c : cases) {
    auto [cw, ch] = reframe_crop_fractions(c.source, c.target);
    EXPECT_DOUBLE_EQ(cw, c.cw) << c.source << " -> " << c.target;
    EXPECT_DOUBLE_EQ(ch, c.ch) << c.source << " -> " << c.target;
  }
}

TEST(ReframeGeometry, SmoothingHasADeadZoneAndASpeedLimit) {
  // The values fit a step of 35% of the distance from the previous output, at most 0.13: 0.5
  // towards 0.9 would move 0.14 and moves 0.13, then 0.35 * 0.27 = 0.0945. Distances of 0.05 and
  // 0.08 cause no move; 0.12 does.
  struct Case {
    std::vector<double> in, out;
  } cases[] = {
      {{0.5, 0.9, 0.9, 0.9}, {0.5, 0.63, 0.7245, 0.785925}},
      {{0.5, 0.55, 0.58, 0.62}, {0.5, 0.5, 0.5, 0.542}},
      {{0.5, 0.2}, {0.5, 0.395}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto got = smooth_track(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-12) << i;
  }
}

TEST(ReframeGeometry, CentreStaysInsideTheFrame) {
  // The centre keeps half a crop width from both edges, so a width of 0.5 allows 0.25 to 0.75 and
  // a full width allows just 0.5.
  EXPECT_DOUBLE_EQ(clamp_crop_center(0.9, 0.5), 0.75);
  EXPECT_DOUBLE_EQ(clamp_crop_center(0.01, 0.31640625), 0.158203125);
  EXPECT_DOUBLE_EQ(clamp_crop_center(0.2, 1), 0.5);
  EXPECT_DOUBLE_EQ(clamp_crop_center(std::nan(""), 0.5), 0.5);  // a model's NaN never reaches the export
}

TEST(ReframeGeometry, ThinningKeepsMovesAndCapsAt120) {
  std::vector<Key> still;
  for (int i = 0; i < 50; ++i) still.push_back({i * 0.2, 0.4, 0.5});
  auto a = thin_keyframes(still);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_DOUBLE_EQ(a[1].t, still.back().t);

  std::vector<Key> two = {{0, 0.3, 0.5}, {0.2, 0.3, 0.5}};
  EXPECT_EQ(thin_keyframes(two).size(), 2u);

  std::vector<Key> pan;
  for (int i = 0; i < 600; ++i) pan.push_back({i * 0.2, 0.2 + i * 0.001, 0.5});
  auto b = thin_keyframes(pan);
  ASSERT_EQ(b.size(), 120u);
  EXPECT_DOUBLE_EQ(b.front().t, 0);
  EXPECT_DOUBLE_EQ(b.back().t, pan.back().t);
  EXPECT_DOUBLE_EQ(b.back().cx, pan.back().cx);
  // Strictly rising times show that forcing in the last key did not repeat one.
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_GT(b[i].t, b[i - 1].t);
}

TEST(ReframeGeometry, AspectText) {
  struct Case {
    const char* text;
    double want;  // 0: refused
  } cases[] = {{"1:1", 1},  {"9:16", 0.5625}, {"4:5", 0.8}, {"2.35:1", 2.35}, {"16:9", 16.0 / 9},
               {"", 0},     {"abc", 0},      {"0:1", 0},   {"4:3:2", 0},     {" 9:16", 0},
               {"-4:3", 0}, {"inf:inf", 0},  {"nan:1", 0}, {"1e400:1", 0},   {"9:", 0}};
  for (const auto& c : cases) {
    const auto got = parse_aspect(c.text);
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_DOUBLE_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ReframeGeometry, RequestReader) {
  auto full = read_request(json::parse(R"({"path":"/v.mp4","start":1,"end":2.5,"aspect":"9:16","extra":true})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mode, "auto");
  EXPECT_EQ(full->offset, 0);
  EXPECT_DOUBLE_EQ(full->end, 2.5);
  // The array form is positional; the seventh element may be left out, but the aspect in fourth
  // place may not.
  auto arr = read_request(json::parse(R"(["/v.mp4", 0, 3, "1:1", "lock", -0.5])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->mode, "lock");
  EXPECT_DOUBLE_EQ(arr->offset, -0.5);

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"path":"/v.mp4","start":1,"aspect":"9:16"})", "missing field `end`"},
      {R"({"path":"/v.mp4","start":"1","end":2,"aspect":"9:16"})", "invalid type: string \"1\", expected f64"},
      {R"(["/v.mp4", 0, 3])", "invalid length 3, expected struct ReframeRequest with 7 elements"},
      {R"(["/v.mp4", 0, 3, "1:1", "auto", 0, 0, 9])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& b : bad) {
    auto r = read_request(json::parse(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
  }
}

}  // namespace
}  // namespace tolvane::clip_tools::reframe
