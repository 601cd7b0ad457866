// Playback proxies through the dispatcher: a 720p H.264/AAC copy checked with ffprobe, camera
// photos upright, the progress events, reuse of a current proxy, a new proxy for a changed source, a damaged proxy
// made again, cancellation, the failure texts, and the start-up sweep of what killed runs left.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures/media_fixtures.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "platform/process.hpp"
#include "platform/events.hpp"
#include "util/files.hpp"
#include "helpers/dispatch.hpp"

namespace tolvane::exporter {
namespace {

namespace fs = std::filesystem;
using util::json;

Result<json> call(const std::string& name, json payload, const app::CommandContext& ctx) {
  return test::dispatch_json(name, std::move(payload), ctx);
}

// Collects the "preview-progress" payloads while it lives.
struct Progress {
  std::mutex mu;
  std::vector<json> seen;
  std::function<void(const json&)> also;
  platform::events::ListenerId id;
  Progress() {
    id = platform::events::listen("preview-progress", [this](const json& p) {
      {
        std::lock_guard lock(mu);
        seen.push_back(p);
      }
      if (also) also(p);
    });
  }
  ~Progress() { platform::events::unlisten(id); }
  std::vector<json> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

// ffprobe's view of the first stream of a type: {"codec_name", "width", "height", ...}.
json stream_of(const fs::path& file, const std::string& type) {
  auto out = platform::run_process({{"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "-show_format",
                                     media::ffmpeg_input(file)},
                                    {}, {}, {}});
  if (!out) return nullptr;
  json j = json::parse(out->out, nullptr, false);
  if (!j.is_object()) return nullptr;
  for (const auto& s : j.value("streams", json::array())) {
    if (s.value("codec_type", "") == type) {
      json r = s;
      r["format_duration"] = std::stod(j["format"].value("duration", "0"));
      return r;
    }
  }
  return nullptr;
}

// The files and folders under `folder`, as sorted paths relative to it.
std::vector<std::string> entries_under(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    names.push_back(e.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Fixture {
  test::TempDir tmp;
  app::CommandContext ctx;
  fs::path previews, work;
  Fixture() {
    ctx.dirs = platform::AppDirs::rooted(tmp.path() / "data");
    previews = *ctx.dirs.local_data() / "previews";
    work = *ctx.dirs.local_data() / "preview_work";
  }
};

// Every attempt: one start event, strictly rising values up to 99, then 100.
void expect_complete_run(const std::vector<json>& events, const std::string& path) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (json{{"path", path}, {"pct", 0}}));
  EXPECT_EQ(events.back(), (json{{"path", path}, {"pct", 100}}));
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_GT(events[i]["pct"].get<int>(), events[i - 1]["pct"].get<int>());
    EXPECT_LE(events[i]["pct"].get<int>(), 99);
  }
}

TEST(PreviewProxy, MakesA720pProxyAndKeepsItWhileTheSourceIsUnchanged) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  Fixture f;
  const fs::path src = f.tmp.path() / "clip one.mp4";
  ASSERT_TRUE(test::make_video(src, {.seconds = 2, .audio = true, .size = "64x36", .rate = 25}));
  Progress progress;

  auto answer = call("preview_proxy", {{"path", src.string()}}, f.ctx);
  ASSERT_TRUE(answer) << answer.error();
  const fs::path proxy = f.previews / (settings::path_id(src.string()) + ".mp4");
  EXPECT_EQ(*answer, proxy.string());
  const json v = stream_of(proxy, "video");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["height"], 720);
  EXPECT_EQ(v["width"], 1280);
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_NEAR(v["format_duration"].get<double>(), 2.0, 0.05);
  EXPECT_EQ(stream_of(proxy, "audio").value("codec_name", ""), "aac");
  expect_complete_run(progress.take(), src.string());

  // Unchanged source: the same file, no transcode, no events.
  const auto made = fs::last_write_time(proxy);
  auto again = call("preview_proxy", {{"path", src.string()}}, f.ctx);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, proxy.string());
  EXPECT_EQ(fs::last_write_time(proxy), made);
  EXPECT_TRUE(progress.take().empty());

  // A changed source gets a new proxy.
  ASSERT_TRUE(test::make_video(src, {.seconds = 3, .audio = false, .size = "64x36", .rate = 25}));
  ASSERT_TRUE(call("preview_proxy", {{"path", src.string()}}, f.ctx));
  EXPECT_NEAR(stream_of(proxy, "video")["format_duration"].get<double>(), 3.0, 0.05);
  expect_complete_run(progress.take(), src.string());

  // A damaged proxy is made again.
  ASSERT_TRUE(util::write_file(proxy, "not a video"));
  ASSERT_TRUE(call("preview_proxy", {{"path", src.string()}}, f.ctx));
  EXPECT_TRUE(stream_of(proxy, "video").is_object());
  expect_complete_run(progress.take(), src.string());

  // Another spelling of the same file is another proxy.
  const std::string other = (f.tmp.path() / "." / "clip one.mp4").string();
  auto second = call("preview_proxy", {{"path", other}}, f.ctx);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, proxy.string());
  for (const auto& e : fs::directory_iterator(f.previews)) {
    EXPECT_EQ(e.path().string().find(".part."), std::string::npos) << e.path();
  }
  EXPECT_EQ(entries_under(f.work), std::vector<std::string>{});
}

// A photo is one picture of a known length, whatever ffprobe says of it (a JPEG one frame of
// 0.04 s, a PNG or WebP nothing): its conversion reports its start and its end.
TEST(PreviewProxy, APhotoHasAKnownLength) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  Fixture f;
  Progress progress;
  for (const char* name : {"IMG_0001.JPG", "shot.png", "pic.webp"}) {
    const fs::path photo = f.tmp.path() / name;
    ASSERT_TRUE(test::make_photo(photo, 320, 240)) << name;
    auto answer = call("preview_proxy", {{"path", photo.string()}}, f.ctx);
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_TRUE(stream_of(fs::path(answer->get<std::string>()), "video").is_object()) << name;
    EXPECT_EQ(progress.take(), (std::vector<json>{{{"path", photo.string()}, {"pct", 0}}, {{"path", photo.string()}, {"pct", 100}}}))
        << name;
  }
}

// The brightest quarter of the proxy's first frame: 0 top left, 1 top right, 2 bottom left,
// 3 bottom right; none when it cannot be decoded.
std::optional<int> bright_corner(const fs::path& proxy) {
  auto out = platform::run_process({{"ffmpeg", "-nostdin", "-v", "error", "-i", media::ffmpeg_input(proxy), "-frames:v",
                                     "1", "-vf", "scale=2:2:flags=area,format=gray", "-f", "rawvideo", "pipe:1"},
                                    {}, {}, {}});
  if (!out || out->out.size() != 4) return std::nullopt;
  const auto& px = out->out;
  int best = 0;
  for (int i = 1; i < 4; ++i)
    if (static_cast<unsigned char>(px[i]) > static_cast<unsigned char>(px[best])) best = i;
  return best;
}

// Photos as cameras and phones write them play upright, each turned once: a HEIC (which ffmpeg
// cannot read), pictures turned by their EXIF orientation (which ffmpeg applies to a JPEG but
// neither to a PNG nor to a WebP), and a lossless JPEG that only ffmpeg decodes. They are decoded
// as the film export decodes them. Each source is 320 × 240 with a marker in its top-left corner;
// no decoded picture stays behind.
TEST(PreviewProxy, CameraPhotosPlayUpright) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  ASSERT_TRUE(test::have_program("heif-enc")) << "scripts/setup installs it";
  Fixture f;
  struct Case {
    const char* name;
    int orientation;  // EXIF Orientation written into the file; 0 for none
    int width, height, corner;
    std::vector<std::string> encoder = {};
  };
  // Orientation 6 is a quarter turn clockwise (the marker goes top right), 8 a quarter
  // counter-clockwise (bottom left).
  const Case cases[] = {
      {"IMG_0001.HEIC", 0, 960, 720, 0},
      {"IMG_0002.JPG", 6, 540, 720, 1},
      {"IMG_0003.JPG", 8, 540, 720, 2},
      {"shot.png", 0, 960, 720, 0},
      {"turned.png", 8, 540, 720, 2},
      {"pic.webp", 0, 960, 720, 0},
      {"turned.webp", 6, 540, 720, 1},
      {"lossless.jpg", 6, 540, 720, 1, {"-pix_fmt", "bgr24", "-c:v", "ljpeg", "-strict", "-2"}},
  };
  Progress progress;
  for (const auto& c : cases) {
    const fs::path photo = f.tmp.path() / c.name;
    ASSERT_EQ(test::make_marked_photo(photo, 320, 240, c.encoder), "") << c.name;
    if (c.orientation) {
      ASSERT_TRUE(test::set_exif_orientation(photo, c.orientation)) << c.name;
    }
    auto answer = call("preview_proxy", {{"path", photo.string()}}, f.ctx);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    const fs::path proxy = answer->get<std::string>();
    const json v = stream_of(proxy, "video");
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v["codec_name"], "h264") << c.name;
    EXPECT_EQ(std::make_pair(v["width"].get<int>(), v["height"].get<int>()), std::make_pair(c.width, c.height)) << c.name;
    EXPECT_EQ(bright_corner(proxy), c.corner) << c.name;
    EXPECT_EQ(progress.take(), (std::vector<json>{{{"path", photo.string()}, {"pct", 0}}, {{"path", photo.string()}, {"pct", 100}}}))
        << c.name;
  }
  for (const auto& e : fs::directory_iterator(f.previews)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.ends_with(".mp4") || name.ends_with(".mp4.stamp")) << name;
  }
  EXPECT_EQ(entries_under(f.work), std::vector<std::string>{});
}

TEST(PreviewProxy, FailureTexts) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  Fixture f;
  Progress progress;
  for (const fs::path& p : {f.tmp.path(), f.tmp.path() / "missing.mp4"}) {
    auto r = call("preview_proxy", {{"path", p.string()}}, f.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File not found");
  }
  EXPECT_FALSE(fs::exists(f.previews));
  auto typed = call("preview_proxy", {{"path", 5}}, f.ctx);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "invalid args `path` for command `preview_proxy`: invalid type: integer `5`, expected a string");

  // Not media: its length is unknown (one event with null), and nothing is left behind.
  const fs::path junk = f.tmp.path() / "notes.mp4";
  ASSERT_TRUE(util::write_file(junk, "plain text, not a video"));
  auto r = call("preview_proxy", {{"path", junk.string()}}, f.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't convert this video for playback");
  EXPECT_EQ(progress.take(), (std::vector<json>{{{"path", junk.string()}, {"pct", nullptr}}}));
  EXPECT_TRUE(fs::is_empty(f.previews));
  EXPECT_EQ(entries_under(f.work), std::vector<std::string>{});

  // A damaged photo nothing can decode: refused before any conversion, nothing left behind.
  const fs::path heic = f.tmp.path() / "whole.heic", damaged_heic = f.tmp.path() / "broken.heic";
  ASSERT_EQ(test::make_heic(heic), "");
  const std::string whole = *util::read_file(heic);
  ASSERT_TRUE(util::write_file(damaged_heic, whole.substr(0, whole.size() / 3)));
  auto damaged = call("preview_proxy", {{"path", damaged_heic.string()}}, f.ctx);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Couldn't convert this video for playback");
  EXPECT_TRUE(progress.take().empty());
  EXPECT_TRUE(fs::is_empty(f.previews));
  EXPECT_EQ(entries_under(f.work), std::vector<std::string>{});

  const media::MediaTools saved = media::default_media_tools();
  media::MediaTools broken = saved;
  broken.ffmpeg = (f.tmp.path() / "no-ffmpeg").string();
  media::set_default_media_tools(broken);
  const fs::path src = f.tmp.path() / "a.mp4";
  ASSERT_TRUE(test::make_video(src));
  auto missing = call("preview_proxy", {{"path", src.string()}}, f.ctx);
  media::set_default_media_tools(saved);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to start ffmpeg: ")) << missing.error();
}

TEST(PreviewProxy, CancelStopsTheTranscode) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  Fixture f;
  const fs::path src = f.tmp.path() / "long.mp4";
  ASSERT_TRUE(test::make_video(src, {.seconds = 4, .audio = true, .size = "320x180", .rate = 25}));
  Progress progress;
  // The start event comes once the transcode is registered: cancel it right there.
  progress.also = [&](const json& p) {
    if (p["pct"] == 0) (void)call("cancel_preview", {{"path", src.string()}}, f.ctx);
  };
  auto r = call("preview_proxy", {{"path", src.string()}}, f.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  for (const auto& e : progress.take()) EXPECT_NE(e["pct"], 100);
  EXPECT_TRUE(fs::is_empty(f.previews));
  EXPECT_EQ(entries_under(f.work), std::vector<std::string>{});

  progress.also = nullptr;
  EXPECT_EQ(call("cancel_preview", {{"path", src.string()}}, f.ctx).value_or(json("failed")), json(nullptr));
  auto after = call("preview_proxy", {{"path", src.string()}}, f.ctx);
  EXPECT_TRUE(after) << after.error();
}

// The start-up sweep clears what a preview killed midway left, and what earlier versions left
// beside the proxies, while an attempt still being made, in this process or another one, keeps
// its files.
TEST(PreviewProxy, TheStartUpSweepClearsWhatKilledRunsLeftAndKeepsLiveAttempts) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  Fixture f;
  auto sweep = [&] { app::clean_up_ended_runs(f.ctx.dirs); };

  // This process's own photo attempt, swept at its start event: its work folder stays whole.
  const fs::path photo = f.tmp.path() / "IMG_0001.JPG";
  ASSERT_TRUE(test::make_photo(photo, 320, 240));
  Progress progress;
  std::vector<std::string> before, after;
  progress.also = [&](const json& p) {
    if (p["pct"] != 0) return;
    before = entries_under(f.work);
    sweep();
    after = entries_under(f.work);
  };
  auto answer = call("preview_proxy", {{"path", photo.string()}}, f.ctx);
  progress.also = nullptr;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(stream_of(answer->get<std::string>(), "video").is_object());
  EXPECT_TRUE(std::ranges::any_of(before, [](const std::string& n) { return n.ends_with("/picture.png"); }));
  EXPECT_TRUE(std::ranges::any_of(before, [](const std::string& n) { return n.ends_with(".journal"); }));
  EXPECT_EQ(after, before);
  EXPECT_EQ(entries_under(f.work), std::vector<std::string>{});

  // Another process makes a proxy: its film stays while it runs, and goes once it is killed.
  const fs::path src = f.tmp.path() / "long.mp4";
  ASSERT_TRUE(test::make_video(src, {.seconds = 60, .audio = true, .size = "320x180", .rate = 25}));
  platform::Child::Spec spec;
  spec.options.argv = {std::string(TOLVANE_TEST_HELPERS) + "/tolvane_test_previewer", (f.tmp.path() / "data").string(),
                       src.string()};
  spec.stdout_mode = platform::Stdio::Null;
  auto other = platform::Child::spawn(spec);
  ASSERT_TRUE(other) << other.error();
  const fs::path film = f.work / (std::to_string((*other)->pid()) + "-1") / "film.mp4";
  auto written = [&] {
    std::error_code ec;
    const auto size = fs::file_size(film, ec);
    return !ec && size > 0;
  };
  for (int i = 0; i < 6000 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(written()) << "ffmpeg never wrote the film";
  sweep();
  EXPECT_TRUE(fs::exists(film)) << "the film of a live run stays";
  ASSERT_EQ(::kill((*other)->pid(), SIGKILL), 0);
  (*other)->wait();
  ASSERT_FALSE(fs::exists(f.previews / (settings::path_id(src.string()) + ".mp4"))) << "killed before it ended";
  sweep();
  EXPECT_EQ(entries_under(f.work), std::vector<std::string>{});

  // Earlier versions wrote an attempt beside the proxies: a photo's picture, its stamp and its
  // temporary file, and the film. Files of other names stay.
  const std::string old = "0123456789abcdef";
  for (const std::string& name : {old + ".4.part.png", old + ".4.part.png.stamp", old + ".4.part.tmp-77-0.png",
                                  old + ".5.part.mp4", old + ".mp4", old + ".mp4.stamp", std::string("notes.part.mp4"),
                                  std::string("0123456789ABCDEF.6.part.mp4"), old + ".x.part.mp4", old + ".part.mp4"}) {
    ASSERT_TRUE(util::write_file(f.previews / name, "x")) << name;
  }
  sweep();
  std::vector<std::string> kept = {"0123456789ABCDEF.6.part.mp4", old + ".mp4", old + ".mp4.stamp", old + ".part.mp4",
                                   old + ".x.part.mp4", settings::path_id(photo.string()) + ".mp4",
                                   settings::path_id(photo.string()) + ".mp4.stamp", "notes.part.mp4"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries_under(f.previews), kept);
}

}  // namespace
}  // namespace tolvane::exporter
