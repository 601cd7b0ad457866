// Clip segments: the ffmpeg arguments of one clip, and segments rendered from media made here
// that share frame size, frame rate, time base and audio format, as the join needs.
#include <gtest/gtest.h>

#include "export/compose.hpp"
#include "export/filters.hpp"
#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"

namespace tolvane::exporter {
namespace {

using util::json;

json probe(const fs::path& file) {
  auto out = platform::run_process({{"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "-show_format",
                                     media::ffmpeg_input(file)},
                                    {}, {}, {}});
  if (!out) return nullptr;
  return json::parse(out->out, nullptr, false);
}

TEST(ExportSegments, NamesTimeBasesAndArguments) {
  EXPECT_EQ(segment_name(0), "seg_000.mp4");
  EXPECT_EQ(segment_name(999), "seg_999.mp4");
  EXPECT_EQ(segment_name(1000), "seg_1000.mp4");
  EXPECT_EQ(segment_time_base(29.97), 29970);
  EXPECT_EQ(segment_time_base(30), 30000);
  EXPECT_EQ(segment_time_base(0.5), 1000);

  const ExportClip clip{"-odd:name.mp4", 1.25, 3, std::nullopt};
  const auto still = segment_args(clip, {true, false, "F", 0.1, 30}, "/w/seg_000.mp4");
  EXPECT_EQ(std::find(still.begin(), still.end(), "-ss"), still.end());
  EXPECT_EQ(still[3], "-loop");
  const auto video = segment_args(clip, {false, true, "F", 1.75, 29.97}, "/w/seg_001.mp4");
  const std::vector<std::string> head = {"-v", "error", "-y", "-ss", "1.250", "-protocol_whitelist", "file", "-i"};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), video.begin()));
  EXPECT_TRUE(video[8].starts_with("file:") && video[8].ends_with("/-odd:name.mp4")) << video[8];
  // Exactly 53 frames on the film's grid, passed through as they are: the output's own rate
  // keeping would repeat the last one to fill the bound.
  EXPECT_NE(std::find(video.begin(), video.end(),
                      "[0:v]F,tpad=stop=-1:stop_mode=clone,trim=end_frame=53,setpts=N/FRAME_RATE/TB[v];[0:a][1:a]amix="
                      "inputs=2:duration=first:dropout_transition=0,atrim=0:1.750,aresample=48000,apad=whole_len=84885,"
                      "atrim=end_sample=84885[a]"),
            video.end());
  const auto mode = std::find(video.begin(), video.end(), "-fps_mode");
  ASSERT_NE(mode, video.end());
  EXPECT_EQ(*(mode + 1), "passthrough");
  EXPECT_EQ(video.back(), "file:/w/seg_001.mp4");
  EXPECT_EQ(video[video.size() - 2], "29970");

  // The sound lasts as long as the picture of whole frames: 53 frames at 29.97 for 1.75 s.
  struct Samples {
    double duration, fps;
    std::int64_t samples;
  };
  for (const auto& c : {Samples{0.1, 30, 4800}, Samples{0.123, 30, 6400}, Samples{0.3, 30, 14400},
                        Samples{1.75, 29.97, 84885}, Samples{0.1, 25, 5760}, Samples{0.1, 24, 6000}}) {
    EXPECT_EQ(segment_audio_samples({false, false, "F", c.duration, c.fps}), c.samples) << c.duration << " at " << c.fps;
  }
}

TEST(ExportSegments, FramesComeFromTheCumulativeTimeline) {
  struct Case {
    std::vector<double> lengths;
    double fps;
    std::vector<std::int64_t> frames;
  };
  const Case cases[] = {
      {{0.5, 0.5, 0.5, 0.5}, 25, {13, 12, 13, 12}},
      {{0.1, 0.1, 0.1}, 25, {3, 2, 3}},
      {{1.0 / 3, 1.0 / 3, 1.0 / 3}, 30, {10, 10, 10}},
      {{0.5, 0.5, 0.5}, 29.97, {15, 15, 15}},
      {{0.1, 0.1, 2}, 1, {1, 1, 1}},  // never an empty clip
      {{}, 25, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(timeline_frames(c.lengths, c.fps), c.frames) << c.fps;
  // Forty half-second cuts at 25 fps: 500 frames, every cut within half a frame of its time.
  const std::vector<std::int64_t> forty = timeline_frames(std::vector<double>(40, 0.5), 25);
  std::int64_t at = 0;
  for (std::size_t k = 0; k < forty.size(); ++k) {
    at += forty[k];
    EXPECT_LE(std::abs(static_cast<double>(at) - (k + 1) * 0.5 * 25), 0.5) << k;
  }
  EXPECT_EQ(at, 500);
}

TEST(ExportSegments, ParallelSegmentsAreBoundByTheirMemory) {
  constexpr std::uint64_t GB = 1ull << 30, MB = 1ull << 20;
  const std::pair<std::uint32_t, std::uint32_t> uhd{3840, 2160};
  // Peaks measured on 15 cores: a 4K segment from a 4K source 2.67 GB, a 1080p one 1.08 GB.
  const std::uint64_t k4 = segment_memory_estimate(3840, 2160, uhd, false, 15);
  const std::uint64_t hd = segment_memory_estimate(1920, 1080, uhd, false, 15);
  EXPECT_GT(k4, 2670 * MB);
  EXPECT_LT(k4, 2 * 2670 * MB);
  EXPECT_GT(hd, 1080 * MB);
  EXPECT_LT(hd, 2 * 1080 * MB);
  EXPECT_LT(segment_memory_estimate(1920, 1080, uhd, true, 15), hd);  // a still is decoded once
  EXPECT_LT(segment_memory_estimate(428, 240, std::nullopt, false, 15), 128 * MB);
  EXPECT_GT(segment_memory_estimate(3840, 2160, uhd, false, 32), k4);  // more threads, more frames

  struct Case {
    std::uint64_t per_segment, available;
    unsigned cores;
    std::size_t at_once;
  };
  const Case cases[] = {
      {3 * GB, 20 * GB, 16, 5},    // the 4K timeline of eight clips: 5, not 8 at once
      {3 * GB, 4 * GB, 16, 1},     // a busy 16 GB laptop renders one at a time
      {3 * GB, 1 * GB, 16, 1},     // never none
      {100 * MB, 64 * GB, 16, 8},  // small frames: half the cores
      {3 * GB, 0, 16, 8},          // available memory unknown
      {100 * MB, 64 * GB, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parallel_segments(c.per_segment, c.available, c.cores), c.at_once)
        << c.per_segment << " of " << c.available << " on " << c.cores;
  }
}

TEST(ExportSegments, ProgressReportsGiveTheSecondsWritten) {
  struct Case {
    std::string report;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"frame=10\nout_time_us=400000\nprogress=continue\nframe=20\nout_time_us=800000\nprogress=continue\n", 0.8},
      {"out_time_us=N/A\nprogress=continue\n", std::nullopt},  // before the first frame
      {"out_time_us=1500000\nprogress=continue\nout_time_us=19", 1.5},  // the last line is still being written
      {"out_time_us=-23220\n", 0.0},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_out_time(c.report), c.seconds) << c.report;
}

TEST(ExportSegments, RenderedSegmentsShareTheirStreamFormat) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  test::TempDir tmp;
  const fs::path video = tmp.path() / "clip.mp4";
  ASSERT_TRUE(test::make_video(video, {.seconds = 2, .audio = true, .size = "96x54", .rate = 25}));
  const fs::path photo = tmp.path() / "still.png";
  ASSERT_TRUE(test::make_photo(photo, 40, 60));
  const auto [w, h] = frame_size_for_aspect("16:9", 240);
  const double fps = 30;
  struct Case {
    ExportClip clip;
    SegmentPlan plan;
  };
  const std::string filter = *clip_video_filter(w, h, fps, std::nullopt, std::nullopt);
  const Case cases[] = {
      {{video.string(), 0.5, 1.5, std::nullopt}, {false, true, filter, 1.0, fps}},
      {{video.string(), 0, 1, std::nullopt}, {false, false, filter, 1.0, fps}},
      {{photo.string(), 0, 0.5, std::nullopt}, {true, false, filter, 0.5, fps}},
      {{video.string(), 0.2, 0.323, std::nullopt}, {false, true, filter, 0.123, fps}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path seg = tmp.path() / segment_name(i);
    std::vector<std::string> argv = {"ffmpeg"};
    for (auto& a : segment_args(cases[i].clip, cases[i].plan, seg)) argv.push_back(a);
    auto run = platform::run_process({argv, {}, {}, {}});
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
    const json j = probe(seg);
    ASSERT_TRUE(j.is_object());
    const json& v = j["streams"][0]["codec_type"] == "video" ? j["streams"][0] : j["streams"][1];
    const json& a = j["streams"][0]["codec_type"] == "audio" ? j["streams"][0] : j["streams"][1];
    EXPECT_EQ(v["codec_name"], "h264") << i;
    EXPECT_EQ(v["width"], 428) << i;
    EXPECT_EQ(v["height"], 240) << i;
    EXPECT_EQ(v["r_frame_rate"], "30/1") << i;
    EXPECT_EQ(v["time_base"], "1/30000") << i;
    // Uncompressed sound: no encoder delay or padded last frame for the join to add up.
    EXPECT_EQ(a["codec_name"], "pcm_s16le") << i;
    EXPECT_EQ(a["duration_ts"], segment_audio_samples(cases[i].plan)) << i;
    EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), std::stod(v["duration"].get<std::string>()), 1e-4) << i;
    EXPECT_EQ(a["sample_rate"], "48000") << i;
    EXPECT_EQ(a["channels"], 2) << i;
    EXPECT_NEAR(std::stod(v["duration"].get<std::string>()), cases[i].plan.duration, 1.0 / fps + 1e-6) << i;
  }
}

}  // namespace
}  // namespace tolvane::exporter
