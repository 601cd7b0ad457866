// The beat tracker on hand-made envelopes and on click and drum tracks made by ffmpeg (compared
// with aubio where it is installed), and the command with its cache through the dispatcher.
#include "clip_tools/beat.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/clip_media.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::clip_tools::beat {
namespace {

using util::json;

TEST(BeatTracker, ShortAndSilentSound) {
  struct Case {
    std::size_t samples;
    double bpm;
    std::vector<double> beats;
  } cases[] = {
      {0, 0, {}},
      {2047, 0, {}},
      {5631, 0, {}},                   // 7 frames
      {5632, 120.0, {0.0}},            // 8 frames: the default tempo, no autocorrelation
      {8191, 120.0, {0.0}},            // 12 frames
      {8192, 215.3, {0.0, 0.279}},     // 13 frames: every lag scores 0, the first (12) wins
      {2048 + 512 * 48, 215.3, {0.0, 0.279, 0.557, 0.836, 1.115}},
  };
  for (const auto& c : cases) {
    const std::vector<float> silence(c.samples, 0.0f);
    const BeatGrid g = analyse(silence);
    EXPECT_EQ(g.bpm, c.bpm) << c.samples;
    EXPECT_EQ(g.beat_times, c.beats) << c.samples;
    if (g.beat_times.size() < 4) {
      EXPECT_EQ(g.downbeat_times, g.beat_times) << c.samples;
    } else {
      EXPECT_EQ(g.downbeat_times, (std::vector<double>{0.0, 1.115})) << c.samples;
    }
  }
}

TEST(BeatTracker, PulseEnvelopeGivesItsTempoBeatsAndStrongestPhase) {
  // A pulse every 20 frames (129.2 BPM) from frame 5 to the last frame, every fourth pulse
  // stronger from the second.
  std::vector<float> env(386, 0.0f);
  for (std::size_t k = 0; 5 + 20 * k < env.size(); ++k) env[5 + 20 * k] = k % 4 == 1 ? 9.0f : 4.0f;
  const BeatGrid g = grid_from_onsets(env);
  EXPECT_EQ(g.bpm, 129.2);
  ASSERT_EQ(g.beat_times.size(), 20u);
  for (std::size_t k = 0; k < g.beat_times.size(); ++k)
    EXPECT_DOUBLE_EQ(g.beat_times[k], std::round((5 + 20.0 * k) * 512 / 22050.0 * 1000.0) / 1000.0);
  ASSERT_EQ(g.downbeat_times.size(), 5u);
  EXPECT_DOUBLE_EQ(g.downbeat_times[0], g.beat_times[1]);
}

TEST(BeatTracker, StoredFormAndItsReader) {
  const BeatGrid g{117.5, {0.0, 0.441}, {0.0}};
  EXPECT_EQ(to_text(g), R"({"bpm":117.5,"beat_times":[0.0,0.441],"downbeat_times":[0.0]})");
  EXPECT_EQ(to_text(BeatGrid{}), R"({"bpm":0.0,"beat_times":[],"downbeat_times":[]})");
  auto back = read_grid(" {\"downbeat_times\":[1],\"x\":{},\"bpm\":90,\"beat_times\":[1,2]} \n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bpm, 90);
  EXPECT_EQ(back->beat_times, (std::vector<double>{1, 2}));
  for (const char* bad : {"", "{\"bpm\":1,\"beat_times\":[]", R"({"bpm":1,"beat_times":[]})",
                          R"({"bpm":1,"bpm":2,"beat_times":[],"downbeat_times":[]})",
                          R"({"bpm":"1","beat_times":[],"downbeat_times":[]})",
                          R"({"bpm":1,"beat_times":["0"],"downbeat_times":[]})",
                          R"({"bpm":1,"beat_times":[],"downbeat_times":[]} [])", R"({"bpm":1e400,"beat_times":[],"downbeat_times":[]})"})
    EXPECT_FALSE(read_grid(bad)) << bad;
}

// The tempo a lag can express nearest to `bpm`, and its double and half: the tracker counts in
// whole frames of 512 samples, and its tempo preference may settle on another octave.
bool tempo_fits(double got, double bpm) {
  for (double octave : {1.0, 2.0, 0.5}) {
    const double want = bpm * octave;
    const double lag = std::round(2583.984375 / want);
    if (std::abs(got - 2583.984375 / lag) < 0.15 || std::abs(got - want) / want < 0.03) return true;
  }
  return false;
}

std::optional<double> aubio_tempo(const fs::path& file) {
  const char* path = ::getenv("PATH");
  if (!platform::find_program("aubio", path ? path : "")) return std::nullopt;
  auto out = platform::run_process({{"aubio", "tempo", "-i", file.string()}, {}, {}, {}});
  if (!out || out->exit_code != 0) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(out->out.data(), out->out.data() + out->out.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

TEST(BeatTracker, ClickAndDrumTracksWithNoise) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  test::TempDir tmp;
  for (bool drums : {false, true}) {
    for (double bpm : {70.0, 96.0, 120.0, 128.0, 174.0}) {
      const auto file = tmp.path() / ((drums ? "drums" : "clicks") + test::num(bpm) + ".wav");
      ASSERT_TRUE(test::make_beat_track(file, bpm, 20, drums));
      auto g = track_beats(media::default_media_tools(), file);
      ASSERT_TRUE(g) << g.error();
      const auto aubio = aubio_tempo(file);
      const std::string label = (drums ? "drums " : "clicks ") + test::num(bpm) + ": ours " + test::num(g->bpm) +
                                ", aubio " + (aubio ? test::num(*aubio) : std::string("-"));
      RecordProperty(drums ? "drums_" + test::num(bpm) : "clicks_" + test::num(bpm), label);
      EXPECT_TRUE(tempo_fits(g->bpm, bpm)) << label;
      // Every beat after the first (which always lies before half a period) sits on a click, at
      // the start of the first 93 ms analysis frame whose spectrum jumps: 40 to 75 ms before
      // the click itself, where aubio places it. At a doubled tempo every other beat does.
      const double period = 60.0 / bpm;
      std::size_t on = 0;
      for (std::size_t k = 1; k < g->beat_times.size(); ++k) {
        const double t = g->beat_times[k];
        const double off = std::fmod(t + 0.5 * period, period) - 0.5 * period;
        if (off > -0.095 && off < 0.015) ++on;
      }
      ASSERT_GE(g->beat_times.size(), 8u) << label;
      const double share = static_cast<double>(on) / static_cast<double>(g->beat_times.size() - 1);
      EXPECT_GE(share, g->bpm > bpm * 1.5 ? 0.45 : 0.9) << label;
      // Downbeats are every fourth beat.
      ASSERT_FALSE(g->downbeat_times.empty());
      EXPECT_NEAR(static_cast<double>(g->beat_times.size()) / g->downbeat_times.size(), 4.0, 0.5) << label;
    }
  }
}

TEST(DetectBeats, CachedPerFileSizeAndTime) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  test::TempDir tmp;
  const app::CommandContext ctx{nullptr, platform::AppDirs::rooted(tmp.path() / "app")};
  const auto track = tmp.path() / "song.wav";
  ASSERT_TRUE(test::make_beat_track(track, 120, 8, false));
  auto first = test::dispatch_json("detect_beats", {{"path", track.string()}}, ctx);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(tempo_fits((*first)["bpm"].get<double>(), 120));
  const auto folder = tmp.path() / "app" / "local" / "beats";
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  const auto entry = fs::directory_iterator(folder)->path();
  EXPECT_EQ(entry.filename().string().size(), 16u + 5u);

  // An entry edited by hand is answered as stored: the file is not decoded again.
  ASSERT_TRUE(util::write_file(entry, R"({"bpm":77.7,"beat_times":[1.0],"downbeat_times":[1.0]})"));
  auto edited = test::dispatch_json("detect_beats", {{"path", track.string()}}, ctx);
  ASSERT_TRUE(edited);
  EXPECT_EQ((*edited)["bpm"], 77.7);
  // A damaged entry is computed again and replaced.
  ASSERT_TRUE(util::write_file(entry, R"({"bpm":77.7,"beat_ti)"));
  auto again = test::dispatch_json("detect_beats", {{"path", track.string()}}, ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(read_grid(*util::read_file(entry)));
  // A new modification time is another entry.
  fs::last_write_time(track, fs::last_write_time(track) - std::chrono::hours(1));
  ASSERT_TRUE(test::dispatch_json("detect_beats", {{"path", track.string()}}, ctx));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  EXPECT_NE(cache_key("/a", track), cache_key("/A", track));
}

TEST(DetectBeats, FailuresAreClearAndNotStored) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  test::TempDir tmp;
  const app::CommandContext ctx{nullptr, platform::AppDirs::rooted(tmp.path() / "app")};
  const auto video = tmp.path() / "silent.mp4";
  ASSERT_TRUE(test::make_video(video));
  const auto text = tmp.path() / "notes.txt";
  ASSERT_TRUE(util::write_file(text, "not sound"));
  const auto blip = tmp.path() / "blip.wav";  // 0.1 s: too short for any beat, still a result
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.1", media::ffmpeg_input(blip)}));
  struct Case {
    fs::path path;
    std::string error;  // empty: success
  } cases[] = {
      {tmp.path() / "gone.wav", "音频文件不存在"},
      {video, "文件中没有音轨"},
      {text, "解码音频失败（格式不支持？）"},
      {tmp.path(), "解码音频失败（格式不支持？）"},  // a folder passes the existence check
      {blip, ""},
  };
  for (const auto& c : cases) {
    auto r = test::dispatch_json("detect_beats", {{"path", c.path.string()}}, ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(util::dump_compact(*r), R"({"beat_times":[],"bpm":0.0,"downbeat_times":[]})");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const auto folder = tmp.path() / "app" / "local" / "beats";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // the blip only

  media::MediaTools missing = media::MediaTools::from_path();
  missing.ffmpeg = (tmp.path() / "no-ffmpeg").string();
  auto r = track_beats(missing, blip);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ffmpeg 启动失败（确认已安装 ffmpeg）：")) << r.error();
}

}  // namespace
}  // namespace tolvane::clip_tools::beat
