// Person detection and the reframe command: the detector's decoding on hand-made outputs, and
// whole runs through the dispatcher on decoded frames of a moving rectangle with the generated
// YOLOX model.
#include "clip_tools/reframe_detect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "fixtures/clip_media.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "export/compose.hpp"
#include "export/filters.hpp"
#include "clip_tools/reframe.hpp"
#include "platform/run_journal.hpp"
#include "util/files.hpp"

namespace tolvane::clip_tools::reframe {
namespace {

using util::json;

constexpr std::int64_t kIn = 416;
constexpr std::size_t kGrid = 52 * 52 + 26 * 26 + 13 * 13;

// An output of the 416 × 416 grid with the given rows set (stride-8 cell index -> row values).
std::vector<float> output_with(const std::vector<std::pair<std::size_t, std::vector<float>>>& rows, std::size_t k = 85) {
  std::vector<float> out(kGrid * k, 0.0f);
  for (const auto& [cell, values] : rows) std::copy(values.begin(), values.end(), out.begin() + cell * k);
  return out;
}

// A row of a box whose centre is (px, py) input pixels on the stride-8 grid, size w × h pixels.
std::pair<std::size_t, std::vector<float>> box_row(double px, double py, double w, double h, float obj, int cls) {
  const std::size_t gx = static_cast<std::size_t>(px / 8), gy = static_cast<std::size_t>(py / 8);
  std::vector<float> r(85, 0.0f);
  r[0] = static_cast<float>(px / 8 - gx);
  r[1] = static_cast<float>(py / 8 - gy);
  r[2] = static_cast<float>(std::log(w / 8));
  r[3] = static_cast<float>(std::log(h / 8));
  r[4] = obj;
  r[5 + cls] = 1.0f;
  return {gy * 52 + gx, r};
}

TEST(ReframeDetect, DecodingSuppressesOverlapsPerClass) {
  // Two persons of 100 × 100 pixels 25 apart overlap by 0.6: the stronger stays. A box of another
  // class on top of it is kept.
  auto out = output_with({box_row(100, 100, 100, 100, 0.9f, 0), box_row(125, 100, 100, 100, 0.8f, 0),
                          box_row(104, 104, 100, 100, 0.7f, 2)});
  auto kept = decode_yolox(out, kIn, kIn, kIn, kIn);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_FLOAT_EQ((*kept)[0].score, 0.9f);
  EXPECT_NEAR((*kept)[0].cx, 100.0 / kIn, 1e-6);
  EXPECT_EQ((*kept)[1].cls, 2u);

  // Below the thresholds, or not a number: nothing.
  auto weak = output_with({box_row(100, 100, 50, 50, 0.3f, 0), box_row(200, 200, 50, 50, std::nanf(""), 0)});
  EXPECT_TRUE(decode_yolox(weak, kIn, kIn, kIn, kIn)->empty());
  std::vector<float> nan_box = output_with({box_row(100, 100, 50, 50, 0.9f, 0)});
  nan_box[(12 * 52 + 12) * 85] = std::nanf("");
  EXPECT_TRUE(decode_yolox(nan_box, kIn, kIn, kIn, kIn)->empty());
}

TEST(ReframeDetect, AnOutputThatDoesNotFitTheGridIsAnError) {
  for (std::size_t len : {std::size_t{0}, kGrid * 85 - 1, kGrid * 5}) {
    std::vector<float> out(len, 0.0f);
    auto r = decode_yolox(out, kIn, kIn, kIn, kIn);
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(r.error().starts_with("YOLOX 输出尺寸异常")) << r.error();
  }
}

TEST(ReframeDetect, SubjectPoint) {
  // Equal scores, one box twice the area: two thirds of the way towards the larger one.
  auto a = subject_point({{0.2, 0.5, 0.1, 0.2, 0.8, 0}, {0.8, 0.5, 0.2, 0.2, 0.8, 0}}, 1.0);
  EXPECT_NEAR(a.cx, 0.6, 1e-12);
  EXPECT_DOUBLE_EQ(a.conf, 0.8);
  EXPECT_DOUBLE_EQ(a.t, 1.0);
  EXPECT_NEAR(subject_point({{0.5, 0.5, 0.3, 0.5, 0.9, 0}}, 0).cy, 0.46, 1e-12);
  auto other = subject_point({{0.3, 0.7, 0.1, 0.1, 0.6, 5}}, 0);
  EXPECT_DOUBLE_EQ(other.cx, 0.3);
  EXPECT_DOUBLE_EQ(other.cy, 0.7);
  EXPECT_DOUBLE_EQ(other.conf, 0.6);
  auto none = subject_point({}, 0);
  EXPECT_EQ(none.conf, 0);
  EXPECT_EQ(none.cx, 0.5);
}

TEST(ReframeDetect, TrackFileFormAndKey) {
  RoiTrack t;
  t.samples = {{0, 0.25, 0.5, 0.9}, {0.2, 0.3, 0.5, 0}};
  const std::string text = util::dump_compact(to_json(t));
  EXPECT_EQ(text, R"({"ver":1,"samples":[{"t":0.0,"cx":0.25,"cy":0.5,"conf":0.9},{"t":0.2,"cx":0.3,"cy":0.5,"conf":0.0}]})");
  auto back = read_track(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->samples.size(), 2u);
  EXPECT_TRUE(read_track(R"([1,[[0,0.5,0.5,0]]])"));
  for (const char* bad : {R"({"ver":1})", R"({"ver":1,"samples":[{"t":0}]})", R"({"ver":1,"ver":1,"samples":[]})",
                          R"({"ver":1,"samples":[]} x)", R"([1,[[0,0.5,0.5]]])"})
    EXPECT_FALSE(read_track(bad)) << bad;

  test::TempDir tmp;
  const auto f = tmp.path() / "a.mp4";
  ASSERT_TRUE(util::write_file(f, "x"));
  const auto k = track_key("/a.mp4", f, 1.0, 2.0);
  EXPECT_EQ(k, track_key("/a.mp4", f, 1.0, 2.0));
  EXPECT_NE(k, track_key("/a.mp4", f, 1.1, 2.0));
  EXPECT_NE(k, track_key("/b.mp4", f, 1.0, 2.0));
  EXPECT_EQ(track_key("/a.mp4", f, std::nan(""), 1e300), track_key("/a.mp4", f, 0, 9.3e18));  // saturated
}

// A folder for one run: the app's folders, the generated models where the command looks.
struct Rig {
  test::TempDir tmp;
  app::CommandContext ctx{nullptr, platform::AppDirs::rooted(tmp.path() / "app")};
  Rig() {
    for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) ::setenv(var, (tmp.path() / var).c_str(), 1);
  }
  void install(const std::string& id, const std::string& file, const std::string& fixture) {
    const auto dir = tmp.path() / "app" / "data" / "models" / id;
    fs::create_directories(dir);
    fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "clip-tools" / fixture, dir / file,
                  fs::copy_options::overwrite_existing);
    // The generated models count as installed with their own sizes.
    ctx.model_catalogue = test::catalogue_sized_like(tmp.path() / "app" / "data" / "models");
  }
  fs::path local() const { return tmp.path() / "app" / "local"; }
};

std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReframeClip, FollowsTheMovingPersonAndStoresTheTrack) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("yolox", "yolox.onnx", "yolox.onnx");
  const auto video = rig.tmp.path() / "walk.mp4";
  // 640 × 360, an 80-pixel box moving right at 150 pixels a second from x 40.
  ASSERT_TRUE(test::make_moving_box(video, 640, 360, 3.0, 40, 150));
  test::EventLog events("reframe-progress");
  const json req = {{"path", video.string()}, {"start", 0}, {"end", 2}, {"aspect", "9:16"}};
  auto r = test::dispatch_json("reframe_clip", {{"req", req}}, rig.ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "auto");
  EXPECT_EQ((*r)["frames"], 10);
  EXPECT_EQ((*r)["tracked"], 10);
  EXPECT_DOUBLE_EQ((*r)["crop_w"].get<double>(), 0.31640625);
  EXPECT_DOUBLE_EQ((*r)["crop_h"].get<double>(), 1.0);
  EXPECT_EQ(test::stages(events.seen()),
            "(0,1,extract)(0,10,detect)(1,10,detect)(5,10,detect)(9,10,detect)(10,10,detect)(10,10,done)");
  const auto& keys = (*r)["keyframes"];
  ASSERT_GE(keys.size(), 3u);
  // The box centre starts at x (40 + 40) / 640 = 0.125, clamped to half the crop; the path moves
  // right no faster than the speed limit, and stays where the export can crop.
  EXPECT_DOUBLE_EQ(keys[0]["cx"].get<double>(), 0.158203125);
  double last = 0;
  for (const auto& k : keys) {
    const double cx = k["cx"].get<double>();
    EXPECT_GE(cx, 0.158203125);
    EXPECT_LE(cx, 0.841796875);
    EXPECT_GE(cx, last);
    EXPECT_DOUBLE_EQ(k["cy"].get<double>(), 0.5);
    last = cx;
  }
  EXPECT_GT(last, 0.3);  // the box centre is at 0.59 by 1.8 s; smoothing lags behind it
  EXPECT_DOUBLE_EQ(keys.back()["t"].get<double>(), 1.8);
  // The answer, mapped as the editor maps it, is the export's reframe record and becomes a crop.
  auto record = exporter::read_ClipReframe({{"keyframes", keys}, {"cropW", (*r)["crop_w"]}, {"cropH", (*r)["crop_h"]}});
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->keyframes.size(), keys.size());
  auto filter = exporter::clip_video_filter(1080, 1920, 30, std::make_pair(640u, 360u), *record);
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_NE(filter->find("crop="), std::string::npos) << *filter;
  EXPECT_EQ(entries(rig.local() / "reframe_work"), 0u);
  EXPECT_EQ(entries(rig.local() / "reframe"), 1u);

  // Asked again: the stored track, no event.
  events.clear();
  auto again = test::dispatch_json("reframe_clip", {{"req", req}}, rig.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_TRUE(events.seen().empty());

  // "lock": one position, the mean of the subject, two keys.
  json lock = req;
  lock["mode"] = "lock";
  auto locked = test::dispatch_json("reframe_clip", {{"req", lock}}, rig.ctx);
  ASSERT_TRUE(locked);
  ASSERT_EQ((*locked)["keyframes"].size(), 2u);
  EXPECT_NEAR((*locked)["keyframes"][0]["cx"].get<double>(), (40 + 40 + 150 * 0.9) / 640.0, 0.02);

  // A range running past the end of the file: fewer frames than the range promises, and the
  // events still end on the real count.
  events.clear();
  json past = req;
  past["start"] = 2;
  past["end"] = 5;
  auto tail = test::dispatch_json("reframe_clip", {{"req", past}}, rig.ctx);
  ASSERT_TRUE(tail) << tail.error();
  const auto n = (*tail)["frames"].get<std::uint64_t>();
  EXPECT_GE(n, 4u);
  EXPECT_LE(n, 6u);
  const auto seen = events.seen();
  ASSERT_GE(seen.size(), 4u);
  std::uint64_t last_done = 0;
  for (const auto& e : seen) {
    EXPECT_LE(e["done"].get<std::uint64_t>(), e["total"].get<std::uint64_t>()) << e.dump();
    EXPECT_GE(e["done"].get<std::uint64_t>(), last_done) << e.dump();
    last_done = e["done"].get<std::uint64_t>();
  }
  const std::string end_events = "(" + std::to_string(n) + "," + std::to_string(n) + ",detect)(" + std::to_string(n) +
                                 "," + std::to_string(n) + ",done)";
  EXPECT_TRUE(test::stages(seen).ends_with(end_events)) << test::stages(seen);
}

// A photo is one picture: one frame is read (upright, HEIC through libheif) and the framing is
// fixed; without a detector too.
TEST(ReframeClip, AStillGivesOneFrameAndAFixedFraming) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  const auto jpeg = rig.tmp.path() / "IMG_0001.JPG", heic = rig.tmp.path() / "IMG_0002.HEIC";
  ASSERT_TRUE(test::make_photo(jpeg, 320, 240) && test::set_exif_orientation(jpeg, 6));  // upright 240 × 320
  ASSERT_EQ(test::make_heic(heic, 128, 96), "");
  for (const bool detector : {false, true}) {
    if (detector) rig.install("yolox", "yolox.onnx", "yolox.onnx");
    for (const auto& [photo, crop_w] : {std::make_pair(jpeg, 0.75), std::make_pair(heic, 0.421875)}) {
      const json req = {{"path", photo.string()}, {"start", 0}, {"end", 3}, {"aspect", "9:16"}};
      auto r = test::dispatch_json("reframe_clip", {{"req", req}}, rig.ctx);
      ASSERT_TRUE(r) << photo << ": " << r.error();
      EXPECT_DOUBLE_EQ((*r)["crop_w"].get<double>(), crop_w) << photo;
      if (detector) {
        EXPECT_EQ((*r)["frames"], 1) << photo;
      }
      const auto& keys = (*r)["keyframes"];
      ASSERT_EQ(keys.size(), 2u) << photo;
      EXPECT_EQ(keys[0]["cx"], keys[1]["cx"]) << photo;
      EXPECT_EQ(keys[0]["cy"], keys[1]["cy"]) << photo;
    }
  }
  EXPECT_EQ(entries(rig.local() / "reframe_work"), 0u);
}

TEST(ReframeClip, WithoutADetectorTheCentreAndTheNudge) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  const auto video = rig.tmp.path() / "walk.mp4";
  ASSERT_TRUE(test::make_moving_box(video, 640, 360, 1.0, 40, 150));
  test::EventLog events("reframe-progress");
  auto r = test::dispatch_json(
      "reframe_clip", {{"req", {{"path", video.string()}, {"start", 0}, {"end", 0}, {"aspect", "1:1"}, {"offset", 5}}}},
      rig.ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "center");
  EXPECT_EQ((*r)["frames"], 2);
  EXPECT_EQ((*r)["tracked"], 0);
  EXPECT_EQ(util::dump_compact((*r)["keyframes"]),
            R"([{"cx":0.71875,"cy":0.5,"t":0.0},{"cx":0.71875,"cy":0.5,"t":0.1}])");
  EXPECT_TRUE(events.seen().empty());

  // Same aspect as the source: no crop, no detection.
  auto none = test::dispatch_json("reframe_clip",
                                  {{"req", {{"path", video.string()}, {"start", 0}, {"end", 1}, {"aspect", "16:9"}}}}, rig.ctx);
  ASSERT_TRUE(none);
  EXPECT_EQ(util::dump_compact(*none), R"({"crop_h":1.0,"crop_w":1.0,"frames":0,"keyframes":[],"source":"none","tracked":0})");
}

TEST(ReframeClip, BadInputsAreRefusedAndLeaveNothingBehind) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("yolox", "yolox.onnx", "yolox_short.onnx");
  const auto video = rig.tmp.path() / "walk.mp4";
  ASSERT_TRUE(test::make_moving_box(video, 320, 180, 1.0, 20, 50));
  const auto sound = rig.tmp.path() / "tone.m4a";
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", media::ffmpeg_input(sound)}));
  auto req = [&](const fs::path& p, double start, double end, const std::string& aspect) {
    return json{{"req", {{"path", p.string()}, {"start", start}, {"end", end}, {"aspect", aspect}}}};
  };
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      {req(rig.tmp.path(), 0, 1, "9:16"), "源文件不存在"},
      {req(rig.tmp.path() / "gone.mp4", 0, 1, "9:16"), "源文件不存在"},
      {req(video, 0, 1, "abc"), "画面比例无效：abc"},
      {req(video, 0, 1, "0:1"), "画面比例无效：0:1"},
      {req(sound, 0, 1, "9:16"), "源文件没有视频画面"},
      {req(video, 5, 6, "9:16"), "剪辑区间超出文件范围"},
      // The generated detector answers one grid row too few: the wrong model, said so.
      {req(video, 0, 1, "9:16"), "YOLOX 输出尺寸异常：得到 301580 个值，网格点 3549"},
      {{{"req", json::array({video.string(), 0, 1})}},
       "invalid args `req` for command `reframe_clip`: invalid length 3, expected struct ReframeRequest with 7 elements"},
      {{{"req", 5}}, "invalid args `req` for command `reframe_clip`: invalid type: integer `5`, expected struct ReframeRequest"},
  };
  const auto before = fs::last_write_time(video);
  for (const auto& c : cases) {
    auto r = test::dispatch_json("reframe_clip", c.payload, rig.ctx);
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(fs::last_write_time(video), before);
  EXPECT_EQ(entries(rig.local() / "reframe_work"), 0u);
  EXPECT_EQ(entries(rig.local() / "reframe"), 0u);
}

TEST(ReframeClip, RunsSideBySideInFoldersOfTheirOwn) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("yolox", "yolox.onnx", "yolox.onnx");
  std::vector<fs::path> videos;
  for (int i = 0; i < 3; ++i) {
    videos.push_back(rig.tmp.path() / ("v" + std::to_string(i) + ".mp4"));
    ASSERT_TRUE(test::make_moving_box(videos.back(), 320, 180, 2.0, 10 + 60 * i, 0));
  }
  ToolEnv env;
  env.dirs = rig.ctx.dirs;
  env.models.app_data = rig.tmp.path() / "app" / "data";
  env.models.project_dir.clear();
  env.models.table = rig.ctx.model_catalogue;
  std::vector<Result<ReframeResult>> results(videos.size(), fail(""));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < videos.size(); ++i)
    threads.emplace_back([&, i] { results[i] = reframe_clip(env, {videos[i].string(), 0, 2, "9:16"}); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < videos.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    EXPECT_EQ(results[i]->tracked, 10u) << i;  // every frame of its own clip
    // A still box: the centre stays at its own position.
    const double want = clamp_crop_center((10 + 60.0 * i + 20) / 320, 0.31640625);
    EXPECT_NEAR(results[i]->keyframes.front().cx, want, 0.01) << i;
  }
  EXPECT_EQ(entries(rig.local() / "reframe_work"), 0u);
}

// A still's work folder stands only with a journal of this run beside it, so that a kill leaves
// nothing the next start does not remove.
TEST(ReframeClip, AStillsWorkFolderIsJournalledWhileItStands) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("yolox", "yolox.onnx", "yolox.onnx");
  const auto jpeg = rig.tmp.path() / "IMG_0003.JPG";
  ASSERT_TRUE(test::make_photo(jpeg, 4000, 3000));
  const fs::path work = rig.local() / "reframe_work";
  std::atomic<bool> running{true};
  std::size_t seen = 0, journalled = 0;
  auto watcher = std::async(std::launch::async, [&] {
    while (running) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(work, ec)) {
        if (!e.is_directory(ec)) continue;
        const auto text = util::read_file(work / (e.path().filename().string() + ".journal"));
        const bool named = text && *text == platform::run_text(platform::this_run()) + "\n";
        // A folder gone meanwhile took its journal with it.
        if (!named && !fs::exists(e.path(), ec)) continue;
        ++seen;
        journalled += named;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = test::dispatch_json("reframe_clip", {{"req", {{"path", jpeg.string()}, {"start", 0}, {"end", 3}, {"aspect", "9:16"}}}},
                               rig.ctx);
  running = false;
  watcher.get();
  ASSERT_TRUE(r) << r.error();
  ASSERT_GT(seen, 0u) << "the work folder was never seen";
  EXPECT_EQ(journalled, seen) << "a work folder stood without its journal";
  EXPECT_EQ(entries(work), 0u);
}

}  // namespace
}  // namespace tolvane::clip_tools::reframe
