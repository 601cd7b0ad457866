// The media commands through the dispatcher: numbers read back from ffprobe whatever the
// locale, and paths whose names are not valid UTF-8 reached through their display text.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "fixtures/media_fixtures.hpp"
#include "helpers/german_locale.hpp"
#include "helpers/temp_dir.hpp"
#include "app/commands.hpp"
#include "helpers/dispatch.hpp"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using util::json;

Result<json> call(const std::string& name, json payload) { return test::dispatch_json(name, std::move(payload)); }

// The length stays text all the way to ffmpeg, so no number is formatted here and the decimal
// point cannot depend on the locale.
bool make_tone(const fs::path& out, const char* seconds) {
  return test::run_ffmpeg({"-f", "lavfi", "-i", std::string("sine=frequency=440:duration=") + seconds,
                           media::ffmpeg_input(out)});
}

TEST(MediaCommands, AudioDurationReadsDecimalsUnderAGermanLocale) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  test::TempDir tmp;
  const fs::path wav = tmp.path() / "tone.wav";
  ASSERT_TRUE(make_tone(wav, "2.5"));
  // German writes the decimal separator as a comma, so a parser that follows the locale would stop
  // at the point and read "2.5" as 2, well outside the 0.01 allowed. The locale must be active, or
  // the test would prove nothing.
  test::GermanLocale german;
  ASSERT_TRUE(german.active()) << german.error();
  auto d = call("audio_duration", {{"path", wav.string()}});
  ASSERT_TRUE(d) << d.error();
  EXPECT_NEAR(d->get<double>(), 2.5, 0.01);
}

TEST(MediaCommands, NamesThatAreNotUtf8AreReachedThroughTheirText) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  test::TempDir tmp;
  // A lone 0xFC is not valid UTF-8, and the file names below hold such bytes too, so both the
  // folder and the file have to be found from their display text.
  const fs::path dir = tmp.path() / "M\xFCsik";  // Latin-1 bytes
  fs::create_directories(dir);
  const fs::path wav = dir / "t\xF6n.wav";
  ASSERT_TRUE(make_tone(wav, "1.5"));
  const fs::path photo = dir / "caf\xE9.jpg";
  ASSERT_TRUE(test::make_photo(photo));
  ASSERT_TRUE(test::set_exif_dates(photo, "2023:05:06 12:34:56", std::nullopt));

  // JSON text has to be UTF-8, so the payload carries the lossy form of the path, which is not the
  // name on disk.
  auto d = call("audio_duration", {{"path", media::lossy_utf8(wav.native())}});
  ASSERT_TRUE(d) << d.error();
  EXPECT_NEAR(d->get<double>(), 1.5, 0.01);
  auto date = call("recorded_date", {{"path", media::lossy_utf8(photo.native())}, {"kind", "image"}});
  ASSERT_TRUE(date) << date.error();
  EXPECT_EQ(*date, (json{{"text", "2023-05-06T12:34:56"}, {"millis", nullptr}, {"source", "camera"}}));
}

TEST(MediaCommands, ClipToolsTellAMissingFfmpegFromASourceWithoutPicture) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  test::TempDir tmp;
  const fs::path text = tmp.path() / "notes.mp4";
  // The file exists and has a video's extension but no picture stream, so with working tools the
  // source itself is at fault.
  std::ofstream(text) << "not a video";
  // The commands use the default tools, so the working ones are kept for the second case.
  const media::MediaTools saved = media::default_media_tools();
  media::MediaTools missing = saved;
  // Nothing is created at these two paths, so starting the tools fails even where ffmpeg is
  // installed.
  missing.ffmpeg = (tmp.path() / "no-ffmpeg").string();
  missing.ffprobe = (tmp.path() / "no-ffprobe").string();
  const json reframe = {{"req", {{"path", text.string()}, {"start", 0}, {"end", 1}, {"aspect", "9:16"}}}};
  const json erase = {{"req", {{"path", text.string()}, {"start", 0}, {"end", 1}, {"out", (tmp.path() / "e.mp4").string()},
                               {"mask", {{"kind", "rect"}, {"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}}}}};
  struct Case {
    bool tools_missing;
    std::string error_start;
  };
  // The messages say that ffmpeg failed to start (check that it is installed) and that the source
  // has no video picture. The first ends in a colon with details after it, so just the start is
  // compared.
  for (const Case& c : {Case{true, "ffmpeg 启动失败（确认已安装 ffmpeg）："}, Case{false, "源文件没有视频画面"}}) {
    media::set_default_media_tools(c.tools_missing ? missing : saved);
    for (const auto& [name, payload] : {std::pair{"reframe_clip", reframe}, std::pair{"erase_clip", erase}}) {
      auto r = call(name, payload);
      ASSERT_FALSE(r) << name;
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << name << ": " << r.error();
    }
  }
  media::set_default_media_tools(saved);
}

}  // namespace
}  // namespace tolvane::app
