/*
 * Checks how the sampling times of a video's frames are chosen, from plain arithmetic up to a real
 * ffmpeg run. Without cuts the times are midpoints of equal pieces; with cuts each scene is
 * sampled by itself, and both ways stop at 16 times. Cuts are read from ffmpeg's log text, so the
 * planning test feeds a canned log through a fake process runner, while the last test makes a
 * video whose cut is known.
 */
#include "index/frame_plan.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "helpers/temp_dir.hpp"

namespace tolvane::index {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::Pointwise;

std::vector<double> seq(double first, double step, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(first + step * i);
  return v;
}

// A missing, zero, negative or NaN duration falls back to the single time 0. Otherwise the
// midpoints of equal pieces are taken: 10 s gives five pieces of 2 s, so 1, 3, 5, 7, 9, while 40 s
// reaches the cap of 16 and its pieces grow to 2.5 s, the first midpoint being 1.25.
TEST(UniformFrameTimes, Table) {
  struct Case {
    const char* kind;
    std::optional<double> dur;
    std::vector<double> times;
  } cases[] = {
      {"image", 30.0, {0.0}},
      {"clip", std::nullopt, {0.0}},
      {"clip", 0.0, {0.0}},
      {"clip", -3.0, {0.0}},
      {"clip", std::nan(""), {0.0}},
      {"clip", 1.0, {0.5}},
      {"clip", 10.0, {1, 3, 5, 7, 9}},
      {"clip", 40.0, seq(1.25, 2.5, 16)},
      {"clip", 1200.0, seq(37.5, 75, 16)},
      {"clip", 1e300, seq(0.5 * 1e300 / 16, 1e300 / 16, 16)},
  };
  for (const auto& c : cases) {
    const auto got = uniform_frame_times(c.kind, c.dur);
    ASSERT_EQ(got.size(), c.times.size()) << c.kind << " " << c.dur.value_or(-1);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.times[i]);
  }
}

TEST(FrameTimesFromCuts, ScenesAreSampledAndCappedAtSixteen) {
  // 60 s with cuts at 10 and 30: 5 + 10 + 15 samples, 16 kept at floor(k * 30 / 16).
  const auto all = [] {
    std::vector<double> v = seq(1, 2, 5), b = seq(11, 2, 10), c = seq(31, 2, 15);
    v.insert(v.end(), b.begin(), b.end());
    v.insert(v.end(), c.begin(), c.end());
    return v;
  }();
  std::vector<double> expected;
  // For k = 8 the formula gives exactly 15 and for k = 9 it gives 16.875, floored to 16, so these
  // neighbours are both kept.
  for (int idx : {0, 1, 3, 5, 7, 9, 11, 13, 15, 16, 18, 20, 22, 24, 26, 28}) expected.push_back(all[idx]);
  EXPECT_THAT(frame_times_from_cuts({10, 30}, 60), Pointwise(DoubleNear(1e-9), expected));

  // Segment lengths 3 (two samples: 1.5 rounds up), 1 (one) and 0.9 (zero, raised to one).
  EXPECT_THAT(frame_times_from_cuts({3, 4}, 4.9), Pointwise(DoubleNear(1e-9), std::vector<double>{0.75, 2.25, 3.5, 4.45}));
  // Cuts at or past the end are no boundaries.
  EXPECT_THAT(frame_times_from_cuts({4, 4.0000001, 9, 12}, 4), ElementsAre(DoubleNear(1, 1e-9), DoubleNear(3, 1e-9)));
}

// 12.008 and 12.001 collapse into the smaller one although it comes later in the log. 0.03, the
// negative time and the malformed 1.2.3 yield nothing, and of two markers on one line the first
// counts: 30, not 99.
TEST(ParseSceneCuts, ReadsShowinfoLinesAndMergesNearDuplicates) {
  const std::string log =
      "[Parsed_showinfo_2 @ 0x1] n:0 pts:360 pts_time:12.008 duration:1\n"
      "[Parsed_showinfo_2 @ 0x1] n:1 pts:9 pts_time:0.03 pos:1\n"
      "noise without the marker\n"
      "[Parsed_showinfo_2 @ 0x1] n:2 pts:1 pts_time:-1.5\n"
      "[Parsed_showinfo_2 @ 0x1] n:3 pts:1 pts_time:12.001 pos:2\r\n"
      "[Parsed_showinfo_2 @ 0x1] n:4 pts:1 pts_time:1.2.3\n"
      "[Parsed_showinfo_2 @ 0x1] n:5 pts:1 pts_time:30 pts_time:99";
  EXPECT_THAT(parse_scene_cuts(log), ElementsAre(12.001, 30.0));
}

class RecordingRunner final : public platform::ProcessRunner {
 public:
  std::vector<std::string> argv;
  std::string err;
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
    // Overwritten by each run, so a list still empty after a clear shows that no process was
    // started.
    argv = o.argv;
    platform::ProcessOutput out;
    out.exit_code = 0;
    out.err = err;
    return out;
  }
};

TEST(PlanFrameTimes, ScansOnlyShortVideosAndPassesThePathAsAFile) {
  RecordingRunner runner;
  runner.err = "x pts_time:4.0\n";
  EXPECT_THAT(plan_frame_times(runner, "ffmpeg", "/v/-odd:name.mp4", "clip", 8.0),
              Pointwise(DoubleNear(1e-9), std::vector<double>{1, 3, 5, 7}));
  const auto input = std::find(runner.argv.begin(), runner.argv.end(), "-i");
  ASSERT_NE(input, runner.argv.end());
  EXPECT_EQ(*(input + 1), "file:/v/-odd:name.mp4");

  // Drops the arguments of the first run, which would otherwise fail the emptiness checks below.
  runner.argv.clear();
  EXPECT_EQ(plan_frame_times(runner, "ffmpeg", "/v/long.mp4", "clip", 601.0).size(), 16u);
  EXPECT_TRUE(runner.argv.empty());
  EXPECT_THAT(plan_frame_times(runner, "ffmpeg", "/v/p.jpg", "image", 5.0), ElementsAre(0.0));
  EXPECT_TRUE(runner.argv.empty());
}

TEST(DetectSceneCuts, FindsAHardCutWithTheRealFfmpeg) {
  auto ffmpeg = platform::find_program("ffmpeg", std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir dir;
  const std::string path = (dir.path() / "-cut:here.mp4").string();
  auto made = platform::run_process({.argv = {ffmpeg->string(), "-v", "error", "-f", "lavfi", "-i",
                                              "color=c=red:s=64x36:d=2:r=10", "-f", "lavfi", "-i",
                                              "color=c=blue:s=64x36:d=2:r=10", "-filter_complex",
                                              "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]", "file:" + path}});
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->err : made.error());
  const auto cuts = detect_scene_cuts(platform::system_process_runner(), ffmpeg->string(), path);
  ASSERT_EQ(cuts.size(), 1u);
  // The two clips last 2 s each, so the cut lies at 2.0; at 10 frames per second the tolerance
  // lets it be reported one frame off.
  EXPECT_NEAR(cuts[0], 2.0, 0.11);
}

}  // namespace
}  // namespace tolvane::index
