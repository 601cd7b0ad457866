/*
 * Checks how media files are recognised, probed, dated and turned into thumbnails. Parsers are fed
 * hand-written ffprobe JSON; argument lists, failures and log messages are checked through runners
 * that replace or count the helper processes; many other tests run the real ffmpeg and ffprobe on
 * files made in a temporary directory and skip themselves when the programs are missing.
 * `MediaTools` ties these together: it holds both program names and the runner that starts them,
 * so a test can swap one of them and call the same functions. Results are judged by size, by bytes
 * or by decoded pixels.
 */
#include "media/media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "fixtures/media_fixtures.hpp"
#include "helpers/german_locale.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/process_state.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::media {
namespace {

using test::TempDir;

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would end only the helper and the test would go on.
#define REQUIRE_FFMPEG() \
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

// Answers every helper run from a function and records the argument vectors.
class FakeRunner : public platform::ProcessRunner {
 public:
  // Must be set before the first run, since calling an empty std::function throws.
  std::function<Result<platform::ProcessOutput>(const std::vector<std::string>&)> answer;
  std::vector<std::vector<std::string>> calls;
  std::mutex mu;
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
    {
      // Only the recording is under the lock. The answer is computed outside it, so runs started
      // side by side do not wait for each other. Tests read `calls` without the lock, after the
      // function under test has returned.
      std::lock_guard l(mu);
      calls.push_back(o.argv);
    }
    return answer(o.argv);
  }
};

// The tools keep a bare pointer to the runner, so `r` must outlive them. The program names are
// never started; they only appear as the first argument of the recorded calls.
MediaTools fake_tools(FakeRunner& r) {
  MediaTools t;
  t.ffprobe = "ffprobe";
  t.ffmpeg = "ffmpeg";
  t.runner = &r;
  return t;
}

// Goes through the probe, so the size is the one after any rotation. An image that cannot be read
// gives 0 × 0, which fails a comparison with any real size.
std::pair<int, int> image_size(const fs::path& p) {
  auto info = probe_video(MediaTools::from_path(), p);
  if (!info) return {0, 0};
  return {static_cast<int>(info->width), static_cast<int>(info->height)};
}

// The extension counts in either case, and only when it belongs to the file name: `.mp4` is a name
// without an extension, and the dot in `a.b/c` is part of the folder. Of several dots the last one
// decides, and an extension that is not valid UTF-8 gives no kind.
TEST(MediaKind, ByExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> kind;
  } cases[] = {
      {"/m/A.MP4", "clip"},       {"/m/photo.JPEG", "image"}, {"/m/x.heic", "image"}, {"/m/x.ogv", "clip"},
      {"/m/archive.tar", std::nullopt}, {"/m/README", std::nullopt}, {"/m/.mp4", std::nullopt},
      {"/m/a.b/c", std::nullopt}, {"/m/beach.final.mov", "clip"}, {"/m/x.\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_kind(c.path), c.kind) << c.path;
}

// Only the first video stream decides: when its width is missing, the complete stream after it is
// not used. An unusable rate or duration leaves just that field empty, while an unusable size
// makes the whole result empty. A rate must be a fraction, so "25" is passed over for " 24 / 1 ",
// and a duration must be a positive number written as a string.
TEST(ProbeOutput, ReadsTheFirstVideoStream) {
  struct Case {
    const char* name;
    const char* json;
    bool present;
    uint32_t w, h;
    std::optional<double> fps, dur;
  } cases[] = {
      {"audio first", R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","width":64,"height":36,"avg_frame_rate":"30000/1001"}],"format":{"duration":"12.5"}})",
       true, 64, 36, 30000.0 / 1001, 12.5},
      {"0/0 falls back to r_frame_rate", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"0/0","r_frame_rate":"25/1"}]})",
       true, 2, 3, 25.0, std::nullopt},
      {"no usable rate", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"0/0","r_frame_rate":"0/0"}],"format":{"duration":"0.000000"}})",
       true, 2, 3, std::nullopt, std::nullopt},
      {"rate without slash, spaced parts", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"25","r_frame_rate":" 24 / 1 "}],"format":{"duration":"N/A"}})",
       true, 2, 3, 24.0, std::nullopt},
      {"duration as a number is ignored", R"({"streams":[{"codec_type":"video","width":2,"height":3}],"format":{"duration":7}})",
       true, 2, 3, std::nullopt, std::nullopt},
      {"negative duration", R"({"streams":[{"codec_type":"video","width":2,"height":3}],"format":{"duration":"-1"}})",
       true, 2, 3, std::nullopt, std::nullopt},
      {"first video lacks width", R"({"streams":[{"codec_type":"video","height":3},{"codec_type":"video","width":2,"height":3}]})",
       false, 0, 0, std::nullopt, std::nullopt},
      {"negative height", R"({"streams":[{"codec_type":"video","width":2,"height":-3}]})", false, 0, 0, std::nullopt,
       std::nullopt},
      {"fractional width", R"({"streams":[{"codec_type":"video","width":2.5,"height":3}]})", false, 0, 0, std::nullopt,
       std::nullopt},
      {"no video", R"({"streams":[{"codec_type":"audio"}]})", false, 0, 0, std::nullopt, std::nullopt},
      {"empty streams", R"({"streams":[]})", false, 0, 0, std::nullopt, std::nullopt},
      {"not json", "", false, 0, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = parse_probe_output(c.json);
    ASSERT_EQ(info.has_value(), c.present) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->width, c.w) << c.name;
    EXPECT_EQ(info->height, c.h) << c.name;
    // The doubles are compared exactly. This works because the expected values come from the same
    // division, such as 30000.0 / 1001.
    EXPECT_EQ(info->fps, c.fps) << c.name;
    EXPECT_EQ(info->duration, c.dur) << c.name;
  }
}

// An average that is a common rate is kept, even when the nominal rate differs. 28 is not common,
// so the nominal 30 replaces it, but a nominal 90000 is no better and 28 stays. Whether the file
// is a picture follows from the format name: the JPEG case is one although it reports a rate and a
// duration.
TEST(ProbeOutput, VariableRatesAndPictures) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<double> fps;
    bool picture;
  } cases[] = {
      {"variable rate: the nominal rate", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"28000/1000","r_frame_rate":"30/1"}],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})",
       30.0, false},
      {"a common average stays", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"30000/1001","r_frame_rate":"60/1"}]})",
       30000.0 / 1001, false},
      {"no common nominal rate either", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"28/1","r_frame_rate":"90000/1"}]})",
       28.0, false},
      {"JPEG", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"25/1"}],"format":{"format_name":"image2","duration":"0.040000"}})",
       25.0, true},
      {"GIF", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"10/1"}],"format":{"format_name":"gif","duration":"0.1"}})",
       10.0, true},
      {"WebP", R"({"streams":[{"codec_type":"video","width":2,"height":3,"avg_frame_rate":"25/1"}],"format":{"format_name":"webp_pipe"}})",
       25.0, true},
  };
  for (const auto& c : cases) {
    auto info = parse_probe_output(c.json);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->fps, c.fps) << c.name;
    EXPECT_EQ(info->picture, c.picture) << c.name;
  }
}

TEST(Probe, AVariableRateClipHasItsNominalRate) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path vfr = tmp.path() / "phone.mp4";  // one frame in 15 dropped: 28.5 fps on average
  // Of 60 frames, numbers 0, 15, 30 and 45 are dropped, which leaves 56 over about 1.97 s. The
  // variable-rate option keeps those gaps; a constant rate would fill them with repeated frames.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=30:duration=2", "-vf",
                                "select='not(eq(mod(n\\,15)\\,0))'", "-vsync", "vfr", "-c:v", "libx264", "-preset",
                                "ultrafast", "-pix_fmt", "yuv420p", media::ffmpeg_input(vfr)}));
  const auto info = probe_video(MediaTools::from_path(), vfr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fps, 30.0);
}

TEST(StillImage, ByKindContentOrProbeNeverByLength) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const auto tools = MediaTools::from_path();
  const fs::path jpeg = tmp.path() / "a.jpg", gif = tmp.path() / "a.gif", heic = tmp.path() / "a.heic",
                 video = tmp.path() / "one-frame.mp4", unnamed = tmp.path() / "download";
  ASSERT_TRUE(test::make_photo(jpeg));
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=0.3", media::ffmpeg_input(gif)}));
  ASSERT_EQ(test::make_heic(heic), "");
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=25", "-frames:v", "1", "-c:v", "libx264",
                                "-f", "mp4", media::ffmpeg_input(video)}));
  fs::copy_file(jpeg, unnamed);
  // The GIF holds three frames and still counts as a still, while the MP4 with its single frame
  // does not, so the number of frames must not decide. `download` has no extension and can be
  // recognised only from what the file contains.
  const std::pair<fs::path, bool> cases[] = {{jpeg, true}, {gif, true}, {heic, true}, {video, false}, {unnamed, true}};
  for (const auto& [file, still] : cases) {
    const auto probed = probe_video(tools, file);
    EXPECT_EQ(is_still_image(file, probed), still) << file;
  }
  // The upright picture of a turned camera JPEG, and of a HEIC that ffmpeg cannot read.
  ASSERT_TRUE(test::set_exif_orientation(jpeg, 6));
  // Orientation 6 turns the stored 64 × 36 into 36 × 64. The limit of 1080 is above both heights,
  // so neither picture is scaled and the sizes show the turning alone.
  for (const auto& [source, size] : {std::make_pair(jpeg, std::make_pair(36u, 64u)), std::make_pair(heic, std::make_pair(64u, 36u))}) {
    const fs::path png = tmp.path() / (source.filename().string() + ".png");
    ASSERT_TRUE(render_still(tools, source, png, 1080)) << source;
    const auto info = probe_video(tools, png);
    ASSERT_TRUE(info) << source;
    EXPECT_EQ(std::make_pair(info->width, info->height), size) << source;
  }
}

// A library path is handed over as "file:" + absolute path after a file-only protocol list,
// so "-x.mp4" is not an option and "a:b.mp4" not a protocol.
TEST(MediaArgs, PathsCannotBecomeOptionsOrProtocols) {
  FakeRunner r;
  // Success with empty output is enough here: the results are thrown away and only the recorded
  // arguments are compared.
  r.answer = [](const auto&) { return platform::ProcessOutput{0, 0, "", ""}; };
  const MediaTools tools = fake_tools(r);
  (void)probe_video(tools, "/lib/-x.mp4");
  (void)has_audio_stream(tools, "/lib/a:b.mp4");
  (void)recorded_date(tools, "/lib/-v.mov", "clip");
  ASSERT_EQ(r.calls.size(), 3u);
  const std::vector<std::string> probe = {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format",
                                          "-show_streams", "-protocol_whitelist", "file", "file:/lib/-x.mp4"};
  EXPECT_EQ(r.calls[0], probe);
  const std::vector<std::string> audio = {"ffprobe", "-v", "quiet", "-select_streams", "a", "-show_entries",
                                          "stream=index", "-of", "csv=p=0", "-protocol_whitelist", "file",
                                          "file:/lib/a:b.mp4"};
  EXPECT_EQ(r.calls[1], audio);
  const std::vector<std::string> dates = {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_entries",
                                          "format_tags:stream_tags", "-protocol_whitelist", "file",
                                          "file:/lib/-v.mov"};
  EXPECT_EQ(r.calls[2], dates);
  // A relative path is made absolute against the current directory before the prefix is added.
  EXPECT_EQ(ffmpeg_input("rel/x.mp4"), "file:" + (fs::current_path() / "rel/x.mp4").string());
}

TEST(MediaArgs, ThumbnailSeekAndFailures) {
  TempDir tmp;
  const fs::path src = tmp.path() / "-clip.mp4";
  ASSERT_TRUE(util::write_file(src, "not really a video"));
  FakeRunner r;
  bool write_output = true;
  r.answer = [&](const std::vector<std::string>& argv) -> Result<platform::ProcessOutput> {
    // The output is the last argument, and dropping five characters removes its "file:" prefix.
    // Writing the file here is what makes the run look successful to the caller; when
    // `write_output` is off, the run fails and leaves nothing.
    if (write_output) (void)util::write_file(argv.back().substr(5), "jpeg");
    return platform::ProcessOutput{write_output ? 0 : 1, 0, "", "  broken input\n"};
  };
  const MediaTools tools = fake_tools(r);

  ASSERT_TRUE(make_thumbnail(tools, src, "clip", tmp.path() / "a.jpg", 7.0, 320));
  const auto& a = r.calls.at(0);
  const std::vector<std::string> head = {"ffmpeg", "-v", "error", "-y", "-ss", "7.00", "-protocol_whitelist", "file",
                                         "-i", "file:" + src.string(), "-frames:v", "1", "-vf", "scale=-1:320",
                                         "-q:v", "4", "-update", "1"};
  // The last argument is left out of the comparison because its name is temporary and not known
  // beforehand. It is checked separately below.
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.end() - 1), head);
  // Written under a temporary name beside the destination, then renamed.
  EXPECT_NE(a.back(), "file:" + (tmp.path() / "a.jpg").string());
  // Being in the destination's own directory keeps the rename within one file system. The
  // extension is kept as well, since ffmpeg picks the output format by it.
  EXPECT_EQ(fs::path(a.back().substr(5)).parent_path(), tmp.path());
  EXPECT_EQ(fs::path(a.back()).extension(), ".jpg");

  ASSERT_TRUE(ffmpeg_thumbnail(tools, src, tmp.path() / "b.jpg", std::nullopt, 100));
  const auto& b = r.calls.at(1);
  EXPECT_EQ(std::find(b.begin(), b.end(), "-ss"), b.end());
  EXPECT_NE(std::find(b.begin(), b.end(), "scale=-1:100"), b.end());

  // A current image is kept without running anything.
  EXPECT_TRUE(make_thumbnail(tools, src, "clip", tmp.path() / "a.jpg", 7.0, 320));
  EXPECT_EQ(r.calls.size(), 2u);

  // A failing clip leaves no destination and no temporary file (no copy for clips).
  write_output = false;
  EXPECT_FALSE(make_thumbnail(tools, src, "clip", tmp.path() / "c.jpg", std::nullopt, 320));
  EXPECT_FALSE(fs::exists(tmp.path() / "c.jpg"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++files;
  // Five files: the source, two images and one stamp for each image. A temporary file left by the
  // failed run would make it six.
  EXPECT_EQ(files, 5u);  // the source, a.jpg and b.jpg with their stamps
}

// A clip of one frame has nothing at half its length: its last frame is the picture. A clip that
// gives none says why, once however often it is tried.
TEST(Thumbnail, AOneFrameClipHasAPictureAndAFailureSaysWhyOnce) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path one = tmp.path() / "one.mp4";
  ASSERT_TRUE(test::make_video(one, {.seconds = 0.1, .rate = 10}));
  const auto info = probe_video(MediaTools::from_path(), one);
  ASSERT_TRUE(info && info->duration);
  // The only frame lies at the start of the clip, so a seek to half the duration finds nothing and
  // the picture has to come from the second attempt at the end of the clip.
  ASSERT_TRUE(make_thumbnail(MediaTools::from_path(), one, "clip", tmp.path() / "one.jpg", *info->duration / 2, 320));
  // The 64 × 36 clip is enlarged to the asked height: 320 × 64 / 36 is 568.9, rounded to 569.
  // Photos below the limit are not enlarged, as `PhotoSizes` shows.
  EXPECT_EQ(image_size(tmp.path() / "one.jpg"), std::pair(569, 320));

  const fs::path src = tmp.path() / "clip.mp4";
  ASSERT_TRUE(util::write_file(src, "a clip"));
  const struct {
    int exit_code;
    std::string err;
    std::optional<double> seek;
    std::string why;
    std::size_t runs;  // a run that found no frame after the seek looks at the last 3 s
  } cases[] = {
      {0, "", 7.0, "the video has no frame from 7.00 s on, nor in its last 3 seconds", 2},
      {0, "", std::nullopt, "the video has no frame that ffmpeg can decode", 1},
      {1, "", 7.0, "ffmpeg ended with exit code 1", 1},
      {1, "  moov atom not found\n", 7.0, "moov atom not found", 1},
  };
  // A run that ends with code 0 but writes no image counts as a seek that found no frame and leads
  // to a second run. An exit code other than 0 ends the attempt at once, and its reason is the
  // trimmed error text or, without one, the code.
  for (const auto& c : cases) {
    FakeRunner r;
    r.answer = [&](const std::vector<std::string>&) -> Result<platform::ProcessOutput> {
      return platform::ProcessOutput{c.exit_code, 0, "", c.err};
    };
    test::LogCapture log("tolvane_lib::media");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(make_thumbnail(fake_tools(r), src, "clip", tmp.path() / "c.jpg", c.seek, 320));
    // The first count finds a second line with any wording, the second checks the exact text.
    // Source and destination are the same in all four cases and yet each case logs its line, so a
    // new reason must be reported although an earlier one already was.
    EXPECT_EQ(log.count_containing("make_thumbnail failed"), 1) << c.why;
    EXPECT_EQ(log.count_containing("make_thumbnail failed for " + src.string() + ": " + c.why), 1) << c.why;
    // All three attempts run the helper again; only the log line is held back. With a seek and no
    // frame that makes 3 × 2 = 6 runs.
    ASSERT_EQ(r.calls.size(), 3 * c.runs) << c.why;
    if (c.runs == 2) {
      EXPECT_NE(std::find(r.calls[1].begin(), r.calls[1].end(), "-sseof"), r.calls[1].end());
    }
  }
}

TEST(Thumbnail, PhotoSizes) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  // Widths are cut, not rounded: 4000 × 320 / 3000 is 426.7 and gives 426, and 64 × 20 / 36 is
  // 35.6 and gives 35. A width that would fall to 0, as for 1 × 5000, stays at 1. The 200 × 100
  // photo is below the limit and keeps its size.
  struct Case {
    int w, h, max;
    int ew, eh;
  } cases[] = {{4000, 3000, 320, 426, 320}, {200, 100, 320, 200, 100}, {1, 5000, 320, 1, 320}, {64, 36, 20, 35, 20}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path src = tmp.path() / ("p" + std::to_string(n) + ".png");
    const fs::path dst = tmp.path() / ("t" + std::to_string(n++) + ".jpg");
    ASSERT_TRUE(test::make_photo(src, c.w, c.h));
    ASSERT_TRUE(make_thumbnail(MediaTools::from_path(), src, "image", dst, std::nullopt, c.max));
    EXPECT_EQ(image_size(dst), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
    // JPEG whatever the source format.
    auto bytes = util::read_file(dst);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 2), "\xFF\xD8");
  }
}

TEST(Thumbnail, PngDestinationAndUnknownExtension) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path src = tmp.path() / "p.jpg";
  ASSERT_TRUE(test::make_photo(src, 64, 36));
  ASSERT_TRUE(make_thumbnail(MediaTools::from_path(), src, "image", tmp.path() / "t.png", std::nullopt, 18));
  // A PNG file begins with one byte that is not text, followed by these three letters, hence the
  // offset of 1. The extension of the destination chose the format; the source is a JPEG.
  EXPECT_EQ(util::read_file(tmp.path() / "t.png")->substr(1, 3), "PNG");
  EXPECT_EQ(image_size(tmp.path() / "t.png"), std::make_pair(32, 18));
}

// Pixels of an image as 8-bit RGB, decoded by ffmpeg.
std::string rgb_pixels(const fs::path& image) {
  // Gives the rows one after another, three bytes per pixel and no padding. If the process could
  // not be started the string is empty, so callers check the length before they index into it.
  auto out = platform::run_process(
      {{"ffmpeg", "-v", "error", "-i", ffmpeg_input(image), "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}, {}, {}, {}});
  return out ? out->out : std::string();
}

TEST(Thumbnail, PhotoIsFilteredNotShuffled) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path src = tmp.path() / "halves.png";  // red left half, blue right half, 64 × 36
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x36[a];color=c=blue:s=32x36[b];[a][b]hstack[out0]",
                                "-frames:v", "1", "-update", "1", ffmpeg_input(src)}));
  ASSERT_TRUE(make_thumbnail(MediaTools::from_path(), src, "image", tmp.path() / "t.png", std::nullopt, 18));
  const std::string px = rgb_pixels(tmp.path() / "t.png");
  ASSERT_EQ(px.size(), 32u * 18 * 3);
  // The cast is needed because `char` may be signed, and a bright value such as 250 would then
  // compare as negative.
  auto at = [&](int x, int y, int ch) { return static_cast<unsigned char>(px[(y * 32 + x) * 3 + ch]); };
  for (int y : {0, 9, 17}) {
    // Halving the width makes each thumbnail column draw on four source columns. Column 14 uses
    // 27–30, all red, and column 17 uses 33–36, all blue, so the two columns nearest the seam must
    // still be pure.
    for (int x : {0, 14}) {
      EXPECT_GE(at(x, y, 0), 250) << x << "," << y;
      EXPECT_LE(at(x, y, 2), 3) << x << "," << y;
    }
    for (int x : {17, 31}) {
      EXPECT_LE(at(x, y, 0), 3) << x << "," << y;
      EXPECT_GE(at(x, y, 2), 250) << x << "," << y;
    }
    // At the seam the widened kernel (source samples 29–32, weights 1:3:3:1) takes 7/8 of
    // the near half.
    EXPECT_NEAR(at(15, y, 0), 253 * 7 / 8, 3);
    // The mirror image of the line above: column 16 uses source columns 31–34, of which only 31 is
    // red, with weight 1 of 8. In whole numbers 253 × 7 / 8 is 221.
    EXPECT_NEAR(at(16, y, 2), 253 * 7 / 8, 3);
  }
}

// A photo no higher than the limit keeps every pixel (PNG, so nothing is lost on the way out).
TEST(Thumbnail, PhotoAtItsOwnSizeKeepsItsPixels) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path src = tmp.path() / "busy.png";
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=66x38", "-frames:v", "1", "-update", "1",
                                ffmpeg_input(src)}));
  // 38 is exactly the height of the source and 720 is far above it. Neither may lead to scaling,
  // not even by a single pixel.
  for (std::uint32_t limit : {38u, 720u}) {
    const fs::path out = tmp.path() / ("t" + std::to_string(limit) + ".png");
    ASSERT_TRUE(make_thumbnail(MediaTools::from_path(), src, "image", out, std::nullopt, limit));
    const std::string px = rgb_pixels(out);
    EXPECT_EQ(px.size(), 66u * 38 * 3);
    // A plain truth check, so that a mismatch does not print two buffers of 7524 bytes.
    EXPECT_TRUE(px == rgb_pixels(src)) << limit;
  }
}

TEST(Thumbnail, ClipFrameFollowsDisplayRotation) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path plain = tmp.path() / "-x.mp4";
  const fs::path rotated = tmp.path() / "rot:ated.mp4";
  ASSERT_TRUE(test::make_video(plain));
  ASSERT_TRUE(test::make_video(rotated, {.rotate = 90}));
  const auto tools = MediaTools::from_path();
  ASSERT_TRUE(make_thumbnail(tools, plain, "clip", tmp.path() / "a.jpg", 0.25, 320));
  EXPECT_EQ(image_size(tmp.path() / "a.jpg"), std::make_pair(569, 320));
  // The turned clip is seen as 36 × 64, so at height 320 its width is 36 × 320 / 64 = 180. Scaling
  // before turning would give a different size.
  ASSERT_TRUE(make_thumbnail(tools, rotated, "clip", tmp.path() / "b.jpg", std::nullopt, 320));
  EXPECT_EQ(image_size(tmp.path() / "b.jpg"), std::make_pair(180, 320));
  // The probe reports what the viewer sees, like the frame.
  auto info = probe_video(tools, rotated);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 36u);
  EXPECT_EQ(info->height, 64u);
}

// Counts the helper runs of real processes and keeps the last ffmpeg command.
class CountingRunner : public platform::ProcessRunner {
 public:
  // Atomic because frames may be made by several processes at once, each run from its own thread.
  // A program whose name is not `ffmpeg` is counted as ffprobe.
  std::atomic<int> ffmpeg{0}, ffprobe{0};
  std::mutex mu;
  std::vector<std::vector<std::string>> ffmpeg_commands;
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
    // Takes the file name only, so a program given by its full path is counted as well.
    const std::string name = fs::path(o.argv.at(0)).filename().string();
    (name == "ffmpeg" ? ffmpeg : ffprobe)++;
    if (name == "ffmpeg") {
      std::lock_guard l(mu);
      ffmpeg_commands.push_back(o.argv);
    }
    // The real process runs outside the lock; holding it here would turn runs meant to go side by
    // side into a queue.
    return platform::system_process_runner().run(o);
  }
};

// False both when ffmpeg could not be started and when it ended with an error. `-y` lets it
// overwrite a file without asking.
bool run_ffmpeg_args(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = platform::run_process(o);
  return r.ok() && r->success();
}

// Several frames of one video from one ffmpeg run are the bytes of one run per frame: for
// seeks that share one decoding input (long key-frame intervals, B-frames at 29.97 frames/s,
// a container that starts at 1.25 s, a rotated video, the same seek twice, seeks on frame
// boundaries) and for seeks with inputs of their own (key frames between them, two video
// streams where ffmpeg picks the larger), also when the inputs are shared out among runs side
// by side; a seek past the end makes nothing either way.
TEST(Thumbnail, FramesOfOneRunEqualOneRunEach) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path single = tmp.path() / "-one:stream.mp4";
  ASSERT_TRUE(test::make_video(single, {.seconds = 4, .size = "320x180", .rate = 25}));
  // The smaller video stream comes first, so taking the first stream instead of the larger one
  // would give other pictures.
  const fs::path two = tmp.path() / "two.mkv";
  ASSERT_TRUE(run_ffmpeg_args({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=3", "-f", "lavfi", "-i",
                               "testsrc2=size=320x180:rate=10:duration=3", "-map", "0", "-map", "1", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "file:" + two.string()}));
  const fs::path bframes = tmp.path() / "bframes.mp4";
  ASSERT_TRUE(run_ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001:duration=6", "-c:v",
                               "libx264", "-preset", "veryfast", "-g", "60", "-bf", "3", "-pix_fmt", "yuv420p",
                               "file:" + bframes.string()}));
  // At 25 frames/s a key frame every 5 frames means one every 0.2 s. Seeks to 1.0 and 3.0
  // therefore have key frames between them, while 3.0 and 3.04 start from the same one.
  const fs::path short_gop = tmp.path() / "short-gop.mp4";
  ASSERT_TRUE(run_ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6", "-c:v", "libx264",
                               "-preset", "ultrafast", "-g", "5", "-pix_fmt", "yuv420p", "file:" + short_gop.string()}));
  std::vector<fs::path> offset;
  for (const char* ext : {".mp4", ".mkv"}) {
    offset.push_back(tmp.path() / (std::string("offset") + ext));
    ASSERT_TRUE(run_ffmpeg_args({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=5", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-output_ts_offset", "1.25",
                                 "file:" + offset.back().string()}));
  }
  const fs::path rotated = tmp.path() / "rotated.mp4";
  ASSERT_TRUE(test::make_video(rotated, {.seconds = 3, .size = "320x180", .rate = 25, .rotate = 90}));
  // `ffmpeg_runs` includes the retry: a seek to 9.0 in a 4 s clip makes no image in the shared run
  // and is tried once more, so 2. `processes` is an upper bound. The seeks 0.2 and 0.28, 3.0 and
  // 3.04, and 5.9 form three groups and fill three runs, but a video with a single decoding input
  // cannot be split even when four are allowed.
  struct Case {
    fs::path video;
    std::vector<double> seeks;
    std::vector<bool> made;
    int ffmpeg_runs;
    bool shared_decoding;
    std::size_t processes = 1;
  } cases[] = {
      {single, {0.0, 1.28, 2.5, 3.96, 9.0}, {true, true, true, true, false}, 2, true},  // retry of the last
      {two, {0.5, 2.25}, {true, true}, 2, false},
      {bframes, {5.5, 0.0, 1.001, 1.0, 2.5, 2.5, 4.01}, std::vector<bool>(7, true), 1, true},
      {short_gop, {0.2, 1.0, 3.0, 5.0}, std::vector<bool>(4, true), 1, false},
      {short_gop, {0.2, 0.28, 3.0, 3.04, 5.9}, std::vector<bool>(5, true), 1, true},
      {short_gop, {3.04, 0.2, 5.9, 0.28, 3.0}, std::vector<bool>(5, true), 3, true, 3},  // three runs side by side
      {single, {0.0, 1.28, 2.5, 3.96, 9.0}, {true, true, true, true, false}, 2, true, 4},  // one decoding input
      {offset[0], {0.0, 0.04, 1.0, 2.52, 3.5}, std::vector<bool>(5, true), 1, true},
      {offset[1], {0.0, 0.04, 1.0, 2.52, 3.5}, std::vector<bool>(5, true), 1, true},
      {rotated, {0.5, 1.5, 2.5}, std::vector<bool>(3, true), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video.string() + " " + std::to_string(c.seeks.size()));
    const fs::path a = tmp.path() / "shared", b = tmp.path() / "each";
    // Several cases use the same video and the same file names. Without emptied directories the
    // images of an earlier case would still be current and no process would run.
    fs::remove_all(a);
    fs::remove_all(b);
    fs::create_directories(a);
    fs::create_directories(b);
    std::vector<fs::path> shared, each;
    for (std::size_t k = 0; k < c.seeks.size(); ++k) {
      shared.push_back(a / (std::to_string(k) + ".jpg"));
      each.push_back(b / (std::to_string(k) + ".jpg"));
    }
    CountingRunner counting;
    MediaTools tools = MediaTools::from_path();
    tools.runner = &counting;
    EXPECT_EQ(make_video_frames(tools, c.video, shared, c.seeks, 120, c.processes), c.made);
    EXPECT_EQ(counting.ffmpeg.load(), c.ffmpeg_runs);
    ASSERT_FALSE(counting.ffmpeg_commands.empty());
    const auto& first = counting.ffmpeg_commands.front();
    // `-copyts` in the first command is taken as the sign that several seeks share one decoding
    // input.
    EXPECT_EQ(std::find(first.begin(), first.end(), "-copyts") != first.end(), c.shared_decoding);
    for (std::size_t k = 0; k < c.seeks.size(); ++k) {
      // The reference images use the uncounted tools, so they do not disturb `counting`. Source,
      // seek and height must match the shared run, or the bytes could not be equal.
      EXPECT_EQ(ffmpeg_thumbnail(MediaTools::from_path(), c.video, each[k], c.seeks[k], 120), c.made[k]) << k;
      if (c.made[k]) {
        // Compared as a whole: a mismatch would print two JPEG files.
        EXPECT_TRUE(util::read_file(shared[k]).value() == util::read_file(each[k]).value()) << k;
      }
    }
    // Current images are kept: nothing runs again.
    counting.ffmpeg = 0;
    std::vector<double> made_seeks;
    std::vector<fs::path> made_paths;
    for (std::size_t k = 0; k < c.seeks.size(); ++k)
      if (c.made[k]) {
        made_seeks.push_back(c.seeks[k]);
        made_paths.push_back(shared[k]);
      }
    EXPECT_EQ(make_video_frames(tools, c.video, made_paths, made_seeks, 120), std::vector<bool>(made_seeks.size(), true));
    EXPECT_EQ(counting.ffmpeg.load(), 0);
  }
}

// An image belongs to the source's size and modification time: a changed source, or a
// leftover file without a stamp (a crashed earlier run), is made again.
TEST(Thumbnail, ReplacedWhenTheSourceChanges) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path src = tmp.path() / "p.png";
  const fs::path dst = tmp.path() / "t.jpg";
  ASSERT_TRUE(test::make_photo(src, 64, 36));
  const auto tools = MediaTools::from_path();
  ASSERT_TRUE(make_thumbnail(tools, src, "image", dst, std::nullopt, 320));
  EXPECT_EQ(image_size(dst), std::make_pair(64, 36));
  EXPECT_TRUE(image_is_current(src, dst));

  struct stat before {};
  ::stat(dst.c_str(), &before);
  ASSERT_TRUE(make_thumbnail(tools, src, "image", dst, std::nullopt, 320));
  struct stat again {};
  ::stat(dst.c_str(), &again);
  // A newly made image is written under another name and renamed into place, which would give the
  // path another inode. The same inode shows that the file was left alone.
  EXPECT_EQ(before.st_ino, again.st_ino) << "an unchanged source must not be re-encoded";

  ASSERT_TRUE(test::make_photo(src, 128, 36));  // another picture at the same path
  EXPECT_FALSE(image_is_current(src, dst));
  ASSERT_TRUE(make_thumbnail(tools, src, "image", dst, std::nullopt, 320));
  EXPECT_EQ(image_size(dst), std::make_pair(128, 36));

  // A partial image without a stamp.
  remove_image(dst);
  EXPECT_FALSE(fs::exists(stamp_path(dst)));
  // It starts like a JPEG but holds no picture. Existing at the right path must not be enough for
  // it to be kept.
  ASSERT_TRUE(util::write_file(dst, "\xFF\xD8 trunc"));
  ASSERT_TRUE(make_thumbnail(tools, src, "image", dst, std::nullopt, 320));
  EXPECT_EQ(image_size(dst), std::make_pair(128, 36));
}

TEST(Thumbnail, UndecodablePhotoIsCopiedWhole) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path src = tmp.path() / "broken.jpg";
  ASSERT_TRUE(util::write_file(src, "neither stb nor ffmpeg reads this"));
  // For a photo the last resort is a byte-for-byte copy under the thumbnail's name, and the call
  // still reports success. For a clip the same source gives a failure and no file.
  ASSERT_TRUE(make_thumbnail(MediaTools::from_path(), src, "image", tmp.path() / "t.jpg", std::nullopt, 320));
  EXPECT_EQ(*util::read_file(tmp.path() / "t.jpg"), "neither stb nor ffmpeg reads this");
  // A clip that ffmpeg cannot read gets nothing.
  EXPECT_FALSE(make_thumbnail(MediaTools::from_path(), src, "clip", tmp.path() / "c.jpg", std::nullopt, 320));
  EXPECT_FALSE(fs::exists(tmp.path() / "c.jpg"));
}

TEST(Probe, RealFiles) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path with_audio = tmp.path() / "-x.mp4";
  // One name starts with a dash and the other holds a colon, so the real programs meet both kinds
  // of difficult path.
  const fs::path silent = tmp.path() / "a:b.mkv";
  ASSERT_TRUE(test::make_video(with_audio, {.seconds = 1.0, .audio = true}));
  ASSERT_TRUE(test::make_video(silent));
  ASSERT_TRUE(util::write_file(tmp.path() / "notes.mp4", "plain text, not media"));
  ASSERT_TRUE(util::write_file(tmp.path() / "empty.mp4", ""));
  const auto tools = MediaTools::from_path();

  auto info = probe_video(tools, with_audio);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 36u);
  EXPECT_EQ(info->fps, 10.0);
  ASSERT_TRUE(info->duration);
  EXPECT_NEAR(*info->duration, 1.0, 0.1);
  EXPECT_TRUE(has_audio_stream(tools, with_audio));
  EXPECT_TRUE(probe_video(tools, silent));
  EXPECT_FALSE(has_audio_stream(tools, silent));
  for (const char* name : {"notes.mp4", "empty.mp4", "missing.mp4"}) {
    EXPECT_FALSE(probe_video(tools, tmp.path() / name)) << name;
    EXPECT_FALSE(has_audio_stream(tools, tmp.path() / name)) << name;
  }
  // A helper that cannot be started gives the same "no" as a file that cannot be read. Callers who
  // must tell the two apart need `probe_media`.
  MediaTools missing = tools;
  missing.ffprobe = (tmp.path() / "no-ffprobe").string();
  EXPECT_FALSE(probe_video(missing, with_audio));
  EXPECT_FALSE(has_audio_stream(missing, with_audio));
}

// Each field is checked against its own range only, so 31 February passes while month 13, day 0
// and hour 24 do not. Second 60 is allowed and 61 is not. Fractions and numeric offsets are
// dropped and the written clock time stays, but a Z is kept as a capital. The very start of 1970
// and an all-zero date count as no date.
TEST(RecordedDate, ParseText) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2023-05-06T04:34:56.000000Z", "2023-05-06T04:34:56Z"},
      {"2023-05-06T12:34:56+0800", "2023-05-06T12:34:56"},
      {"2023:05:06 12:34:56", "2023-05-06T12:34:56"},
      {"  2023:05:06 12:34:56z \n", "2023-05-06T12:34:56Z"},
      {"2023-02-31 10:00:00", "2023-02-31T10:00:00"},
      {"2023-05-06 12:34:60", "2023-05-06T12:34:60"},
      {"2023-+5-06 12:34:56", "2023-05-06T12:34:56"},
      {"1970-01-01 00:00:00", std::nullopt},
      {"1971-01-01 00:00:00", "1971-01-01T00:00:00"},
      {"2023-05-06 12:34:5", std::nullopt},
      {"20a3-05-06 12:34:56", std::nullopt},
      {"2023-13-06 12:34:56", std::nullopt},
      {"2023-05-00 12:34:56", std::nullopt},
      {"2023-05-06 24:00:00", std::nullopt},
      {"2023-05-06 12:60:00", std::nullopt},
      {"2023-05-06 12:34:61", std::nullopt},
      {"2023-05-06 12:34:-5", std::nullopt},
      {"2023-05-0\xC3\xA9 12:34:56", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recorded_text(std::string_view(c.in)), c.out) << c.in;
  EXPECT_EQ(parse_recorded_text(std::nullopt), std::nullopt);
}

// The QuickTime date wins wherever it stands in the object, and an unreadable one falls through to
// `creation_time`. The tags of the file come before those of the streams, which are tried in turn.
// A tag that is not a string is passed over, and `streams` must be an array.
TEST(RecordedDate, ProbeTagOrder) {
  struct Case {
    const char* json;
    std::optional<std::string> out;
  } cases[] = {
      {R"({"format":{"tags":{"creation_time":"2021-01-01T00:00:00Z","com.apple.quicktime.creationdate":"2023-05-06T12:34:56+0800"}}})",
       "2023-05-06T12:34:56"},
      {R"({"format":{"tags":{"com.apple.quicktime.creationdate":"garbage","creation_time":"2021-01-01T00:00:00Z"}}})",
       "2021-01-01T00:00:00Z"},
      {R"({"format":{"tags":{"creation_time":5}},"streams":[{"tags":{}},{"tags":{"creation_time":"2022-02-02 02:02:02"}}]})",
       "2022-02-02T02:02:02"},
      {R"({"streams":{"tags":{"creation_time":"2022-02-02 02:02:02"}}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(camera_date_from_probe(c.json), c.out) << c.json;
}

TEST(RecordedDate, RealFiles) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const auto tools = MediaTools::from_path();
  const fs::path mp4 = tmp.path() / "-tagged.mp4";
  const fs::path mov = tmp.path() / "qt.mov";
  const fs::path plain = tmp.path() / "plain.mp4";
  const fs::path photo = tmp.path() / "photo.jpg";
  const fs::path epoch = tmp.path() / "epoch.jpg";
  ASSERT_TRUE(test::make_video(mp4, {.creation_time = "2023-05-06T04:34:56.000000Z"}));
  // Holds both dates with different years, so the expected text below shows which of them was
  // taken.
  ASSERT_TRUE(test::make_video(mov, {.creation_time = "2021-01-01T00:00:00Z",
                                     .quicktime_date = "2023-05-06T12:34:56+0800"}));
  ASSERT_TRUE(test::make_video(plain));
  ASSERT_TRUE(test::make_photo(photo));
  ASSERT_TRUE(test::make_photo(epoch));
  ASSERT_TRUE(test::set_exif_dates(photo, "2023:05:06 12:34:56", "2020:01:01 00:00:00"));
  ASSERT_TRUE(test::set_exif_dates(epoch, "1970:01:01 00:00:00", std::nullopt));

  EXPECT_EQ(util::dump_compact(recorded_date_json(tools, mp4, "clip")),
            R"({"text":"2023-05-06T04:34:56Z","millis":null,"source":"camera"})");
  EXPECT_EQ(recorded_date(tools, mov, "clip")->text, "2023-05-06T12:34:56");
  EXPECT_EQ(recorded_date(tools, photo, "image")->text, "2023-05-06T12:34:56");
  EXPECT_EQ(util::dump_compact(recorded_date_json(tools, tmp.path() / "missing.mp4", "clip")), "null");

  // No usable camera date: the file's creation time when the file system records one.
  const auto now_ms = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The clip has no date tag and the second photo only has the start of 1970, which is refused.
  // The third entry has a good EXIF date but is passed as a clip, so that date is not looked at.
  for (const auto& [path, kind] : {std::pair{plain, "clip"}, std::pair{epoch, "image"}, std::pair{photo, "clip"}}) {
    auto d = recorded_date(tools, path, kind);
    // Not every file system records a creation time. Without one there is nothing to fall back on
    // and the date is absent.
    if (!file_birth_millis(path)) {
      EXPECT_FALSE(d) << path;
      continue;
    }
    ASSERT_TRUE(d) << path;
    EXPECT_EQ(d->source, "file") << path;  // (EXIF is read only for photos)
    EXPECT_FALSE(d->text);
    ASSERT_TRUE(d->millis);
    // Ten minutes leave room for a slow run and still catch a value in seconds or from another
    // starting point.
    EXPECT_NEAR(*d->millis, now_ms, 10 * 60 * 1000.0);
    EXPECT_EQ(*d->millis, std::floor(*d->millis));
  }
}

TEST(Utf8, LossyReplacesInvalidSequences) {
  EXPECT_EQ(lossy_utf8("abc"), "abc");
  // The literal is split because a hex escape takes in all following hex digits, and `b` is one of
  // them.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  // After \xED the byte \xA0 is not allowed, so no valid start of a sequence exists and each byte
  // is replaced alone. \xE2\x82 above is a valid start that was cut off and gives one replacement.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

// A quarter turn in either direction swaps width and height; a half turn or any other angle leaves
// them. Side data outranks the tag even when its rotation is 0, so a `rotate` tag of 90 has no
// effect beside it.
TEST(ProbeOutput, DisplayRotationTurnsTheSize) {
  struct Case {
    const char* name;
    const char* stream_extra;
    uint32_t w, h;
  } cases[] = {
      {"no rotation", "", 64, 36},
      {"display matrix 90", R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":90}])", 36, 64},
      {"display matrix -90", R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])", 36, 64},
      {"display matrix 270", R"(,"side_data_list":[{"rotation":270}])", 36, 64},
      {"display matrix 180", R"(,"side_data_list":[{"rotation":180}])", 64, 36},
      {"rotate tag", R"(,"tags":{"rotate":"90"})", 36, 64},
      {"rotate tag 180", R"(,"tags":{"rotate":"180"})", 64, 36},
      {"side data before the tag", R"(,"side_data_list":[{"rotation":0}],"tags":{"rotate":"90"})", 64, 36},
      {"not a quarter", R"(,"side_data_list":[{"rotation":45}])", 64, 36},
  };
  for (const auto& c : cases) {
    const std::string json =
        std::string(R"({"streams":[{"codec_type":"video","width":64,"height":36)") + c.stream_extra + "}]}";
    auto info = parse_probe_output(json);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(c.w, c.h)) << c.name;
  }
}

// Which colour an RGB pixel mostly is: 'r', 'b' or '?'.
char colour_at(const std::string& px, int w, int x, int y) {
  // Three bytes per pixel, row after row. The position is not checked, so `px` must hold the whole
  // picture and x and y must lie inside it; callers compare the size first.
  const auto* p = reinterpret_cast<const unsigned char*>(px.data()) + (static_cast<std::size_t>(y) * w + x) * 3;
  // The wide thresholds allow for JPEG losses, and a pixel mixed at the seam matches neither
  // colour.
  if (p[0] > 200 && p[2] < 60) return 'r';
  if (p[2] > 200 && p[0] < 60) return 'b';
  return '?';
}

// A photo stored red-left/blue-right under each EXIF Orientation: its probe and its thumbnail
// show it as the viewer sees it.
TEST(Photo, ExifOrientationIsApplied) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  // Orientations 5 to 8 swap the sides. With 6 the picture is turned clockwise, so the red left
  // half ends up on top and the blue one below. 1 and 4 expect the same colours, because flipping
  // top to bottom does not move a left and a right half; the pairs 2 and 3, 5 and 6, 7 and 8 are
  // alike for similar reasons.
  struct Case {
    int orientation;
    uint32_t w, h;
    char top_left, bottom_right;
  } cases[] = {{1, 64, 36, 'r', 'b'}, {2, 64, 36, 'b', 'r'}, {3, 64, 36, 'b', 'r'}, {4, 64, 36, 'r', 'b'},
               {5, 36, 64, 'r', 'b'}, {6, 36, 64, 'r', 'b'}, {7, 36, 64, 'b', 'r'}, {8, 36, 64, 'b', 'r'}};
  const auto tools = MediaTools::from_path();
  for (const auto& c : cases) {
    const std::string n = std::to_string(c.orientation);
    const fs::path src = tmp.path() / ("o" + n + ".jpg");
    ASSERT_TRUE(test::make_halves_photo(src));
    ASSERT_TRUE(test::set_exif_orientation(src, c.orientation));
    EXPECT_EQ(photo_orientation(src), c.orientation);
    auto info = probe_photo(tools, src);
    ASSERT_TRUE(info) << n;
    EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(c.w, c.h)) << n;
    // A photo has no length, whatever ffprobe may report for its single frame.
    EXPECT_FALSE(info->duration);

    const fs::path thumb = tmp.path() / ("t" + n + ".png");
    ASSERT_TRUE(make_thumbnail(tools, src, "image", thumb, std::nullopt, 320)) << n;
    EXPECT_EQ(image_size(thumb), std::make_pair(static_cast<int>(c.w), static_cast<int>(c.h))) << n;
    const std::string px = test::rgb_pixels(thumb);
    ASSERT_EQ(px.size(), std::size_t{c.w} * c.h * 3) << n;
    // The samples lie a few pixels inside the corners, away from the edges and the seam.
    EXPECT_EQ(colour_at(px, c.w, 2, 2), c.top_left) << n;
    EXPECT_EQ(colour_at(px, c.w, c.w - 3, c.h - 3), c.bottom_right) << n;
  }
  // A format the image decoder lacks is turned by ffmpeg's filter instead.
  const fs::path tif = tmp.path() / "o6.tif";
  ASSERT_TRUE(test::make_halves_photo(tif));
  ASSERT_TRUE(test::set_exif_orientation(tif, 6));
  auto info = probe_photo(tools, tif);
  ASSERT_TRUE(info);
  EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(36u, 64u));
  const fs::path thumb = tmp.path() / "tif.png";
  // The limit of 64 equals the upright height, so the picture is turned but not scaled.
  ASSERT_TRUE(make_thumbnail(tools, tif, "image", thumb, std::nullopt, 64));
  const std::string px = test::rgb_pixels(thumb);
  ASSERT_EQ(px.size(), 36u * 64 * 3);
  EXPECT_EQ(colour_at(px, 36, 2, 2), 'r');
  EXPECT_EQ(colour_at(px, 36, 33, 61), 'b');
}

TEST(Photo, HeicIsDecodedForProbesAndThumbnails) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const fs::path heic = tmp.path() / "IMG_0001.HEIC";
  // The helper answers with an error text, which is empty on success.
  ASSERT_EQ(test::make_heic(heic), "");
  const auto tools = MediaTools::from_path();
  EXPECT_FALSE(probe_video(tools, heic)) << "ffmpeg reads HEIC here: the libheif path is no longer needed";
  auto info = probe_photo(tools, heic);
  ASSERT_TRUE(info);
  EXPECT_EQ(std::make_pair(info->width, info->height), std::make_pair(64u, 36u));
  EXPECT_FALSE(info->duration);

  const fs::path thumb = tmp.path() / "t.jpg";
  ASSERT_TRUE(make_thumbnail(tools, heic, "image", thumb, std::nullopt, 18));
  EXPECT_EQ(util::read_file(thumb)->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(image_size(thumb), std::make_pair(32, 18));
  const std::string px = test::rgb_pixels(thumb);
  ASSERT_EQ(px.size(), 32u * 18 * 3);
  // At 32 × 18 the seam lies at column 16, so columns 2 and 29 are well inside their halves.
  EXPECT_EQ(colour_at(px, 32, 2, 9), 'r');
  EXPECT_EQ(colour_at(px, 32, 29, 9), 'b');
  // By content, not by name.
  const fs::path renamed = tmp.path() / "photo.jpg";
  // The name now says JPEG while the bytes are still HEIC; a choice by extension would pick the
  // wrong decoder.
  fs::copy_file(heic, renamed);
  EXPECT_TRUE(probe_photo(tools, renamed));
}

// Unreadable is a verdict on the file, Unknown means that no verdict was possible. The reason must
// match the state: a missing file is Unknown, while an empty file or plain text is Unreadable.
TEST(ProbeMedia, TellsJunkFromTheUnknown) {
  REQUIRE_FFMPEG();
  TempDir tmp;
  const auto tools = MediaTools::from_path();
  ASSERT_TRUE(test::make_video(tmp.path() / "clip.mp4", {.seconds = 1.0}));
  ASSERT_TRUE(test::make_photo(tmp.path() / "photo.jpg"));
  ASSERT_TRUE(test::make_photo(tmp.path() / "photo.tif", 640, 480));
  ASSERT_EQ(test::make_heic(tmp.path() / "whole.heic"), "");
  const std::string heic = *util::read_file(tmp.path() / "whole.heic");
  // The first third still identifies the file as HEIF but lacks part of the picture, so it must be
  // reported as a broken HEIF and not as something that is no picture at all.
  ASSERT_TRUE(util::write_file(tmp.path() / "cut.heic", heic.substr(0, heic.size() / 3)));
  ASSERT_TRUE(util::write_file(tmp.path() / "empty.mp4", ""));
  ASSERT_TRUE(util::write_file(tmp.path() / "notes.mp4", "plain text, not media"));
  ASSERT_TRUE(util::write_file(tmp.path() / "notes.jpg", "plain text, not media"));
  ASSERT_TRUE(util::write_file(tmp.path() / "empty.heic", ""));
  using S = MediaProbe::State;
  struct Case {
    const char* name;
    const char* kind;
    S state;
    const char* reason;  // a part of it
  } cases[] = {
      {"clip.mp4", "clip", S::Readable, ""},
      {"photo.jpg", "image", S::Readable, ""},
      {"photo.tif", "image", S::Readable, ""},
      {"whole.heic", "image", S::Readable, ""},
      {"empty.mp4", "clip", S::Unreadable, "the file is empty"},
      {"empty.heic", "image", S::Unreadable, "the file is empty"},
      {"notes.mp4", "clip", S::Unreadable, "no video stream (moov atom not found)"},
      {"notes.jpg", "image", S::Unreadable, "not a picture"},
      {"cut.heic", "image", S::Unreadable, "the HEIF picture cannot be read ("},
      {"missing.mp4", "clip", S::Unknown, "No such file"},
  };
  for (const auto& c : cases) {
    const MediaProbe p = probe_media(tools, tmp.path() / c.name, c.kind);
    EXPECT_EQ(p.state, c.state) << c.name << ": " << p.reason;
    // Only a part of the message is compared. An empty part is found at position 0, so the
    // readable cases pass here whatever the reason says.
    EXPECT_NE(p.reason.find(c.reason), std::string::npos) << c.name << ": " << p.reason;
    if (p.state == S::Readable && std::string_view(c.kind) == "image") {
      EXPECT_FALSE(p.info.duration) << c.name;
    }
  }
  EXPECT_EQ(probe_media(tools, tmp.path() / "photo.tif", "image").info.width, 640u);
  // Without ffprobe nothing is known of a clip, and that is not the file's fault.
  MediaTools missing = tools;
  missing.ffprobe = (tmp.path() / "no-ffprobe").string();
  // The same file was Unreadable above. Without the program that judged it, the answer must fall
  // back to Unknown.
  EXPECT_EQ(probe_media(missing, tmp.path() / "notes.mp4", "clip").state, S::Unknown);
  EXPECT_EQ(probe_media(missing, tmp.path() / "clip.mp4", "clip").state, S::Unknown);
}

// Under a German locale printf writes "7,00", which ffmpeg refuses as a seek.
TEST(MediaArgs, SeekIsWrittenWithAPointUnderAnyLocale) {
  test::GermanLocale german;
  // Checked first, because without the German locale the point would be written anyway and the
  // test would prove nothing.
  ASSERT_TRUE(german.active()) << german.error();
  TempDir tmp;
  const fs::path src = tmp.path() / "clip.mp4";
  ASSERT_TRUE(util::write_file(src, "x"));
  FakeRunner r;
  r.answer = [&](const std::vector<std::string>& argv) -> Result<platform::ProcessOutput> {
    (void)util::write_file(argv.back().substr(5), "jpeg");
    return platform::ProcessOutput{0, 0, "", ""};
  };
  // 1.255 cannot be stored exactly; the nearest double lies just below it, so two decimals give
  // 1.25 and not 1.26.
  for (const auto& [seek, text] : {std::pair{7.0, "7.00"}, {1.255, "1.25"}, {12.5, "12.50"}, {0.0, "0.00"}}) {
    // Each seek needs its own destination. With a shared one the first image would be current and
    // no further run would be recorded.
    const fs::path dst = tmp.path() / ("t" + std::string(text) + ".jpg");
    ASSERT_TRUE(make_thumbnail(fake_tools(r), src, "clip", dst, seek, 320));
    const auto& argv = r.calls.back();
    auto ss = std::find(argv.begin(), argv.end(), "-ss");
    ASSERT_NE(ss, argv.end());
    EXPECT_EQ(*(ss + 1), text);
  }
}

// ffprobe and ffmpeg that hang (a stalled share, a stuck decoder): each run ends by its limit with
// the program and the file named, leaves no process and no partial image behind, and gives no
// verdict on the file. The frames of a video are not tried again one run each.
TEST(HelperLimits, HungHelpersEndWithATimeoutNamingProgramAndFile) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const fs::path pids = tmp.path() / "pids";
  const fs::path hang = tmp.path() / "hang";
  // A wrapper whose program is a child of its own, as with a script around ffmpeg.
  ASSERT_TRUE(util::write_file(hang, "#!/bin/sh\nsleep 1000 &\necho $$ $! >> '" + pids.string() + "'\nwait\n"));
  // The script is started as a program of its own and so needs the right to execute. Each start
  // adds one line to `pids`, with its own process id and that of its child.
  fs::permissions(hang, fs::perms::owner_all);
  const fs::path clip = tmp.path() / "clip.mp4";
  ASSERT_TRUE(util::write_file(clip, "not really a video"));
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);

  class Counting final : public platform::ProcessRunner {
   public:
    std::atomic<int> runs{0};
    Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
      ++runs;
      return platform::system_process_runner().run(o);
    }
  } counting;
  MediaTools tools;
  tools.ffprobe = hang.string();
  tools.ffmpeg = hang.string();
  tools.runner = &counting;
  // Two different limits: the first bounds the whole time of a probe, the second the time an
  // ffmpeg run may go without progress. The two messages expected below tell them apart.
  tools.probe_limit = 100ms;
  tools.stall_limit = 100ms;

  const MediaProbe probed = probe_media(tools, clip, "clip");
  EXPECT_EQ(probed.state, MediaProbe::State::Unknown);
  EXPECT_EQ(probed.reason, "hang timed out on " + clip.string() + ": still running after 100 ms");
  EXPECT_FALSE(probe_video(tools, clip));

  {
    test::LogCapture log("tolvane_lib::media");
    EXPECT_FALSE(make_thumbnail(tools, clip, "clip", out / "t.jpg", 1.0, 120));
    EXPECT_EQ(log.count_containing("make_thumbnail failed for " + clip.string() + ": hang timed out on " +
                                   clip.string() + ": no progress for 100 ms"),
              1);
  }
  counting.runs = 0;
  // If the layout probe times out, the frames are given up together. Trying them singly would cost
  // one more timeout for each frame.
  const auto made = make_video_frames(tools, clip, {out / "a.jpg", out / "b.jpg", out / "c.jpg"}, {1.0, 2.0, 3.0}, 120);
  EXPECT_EQ(made, std::vector<bool>(3, false));
  EXPECT_EQ(counting.runs, 1);  // the layout probe, and no run per frame after it
  // Neither images, nor stamps, nor temporary files may be left.
  EXPECT_TRUE(fs::is_empty(out));

  // Each wrapper is reaped by its run; its own child, killed with it, ends a moment later.
  std::ifstream in(pids);
  int count = 0;
  for (pid_t shell, child; in >> shell >> child; ++count) {
    EXPECT_FALSE(test::process_alive(shell)) << shell;
    EXPECT_TRUE(test::process_ends(child)) << child;
  }
  // One line per helper start: `probe_media`, `probe_video`, `make_thumbnail` and the layout
  // probe. A fifth would mean that something was tried again after its timeout.
  EXPECT_EQ(count, 4);
}

TEST(RealPath, FindsNamesThatAreNotUtf8) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "Fotos\xE4";  // Latin-1 "ä"
  fs::create_directories(dir);
  // The literal is split because `e` is a hex digit and would otherwise become part of the escape.
  const fs::path file = dir / "Stra\xDF" "e.jpg";
  ASSERT_TRUE(util::write_file(file, "x"));
  const std::string text = lossy_utf8(file.native());
  // Makes sure that the conversion really changed the path. Otherwise the text would open the file
  // directly and the search would not be tested.
  ASSERT_NE(text, file.native());
  // Both the folder and the file name contain a replaced byte, so the real name has to be found at
  // two levels.
  EXPECT_EQ(real_path(text), file);
  EXPECT_EQ(real_path((tmp.path() / "plain.jpg").string()), tmp.path() / "plain.jpg");
  // A component that matches nothing stays as it stands.
  const std::string gone = lossy_utf8((dir / "gone\xFF.jpg").native());
  // The folder is still resolved to its real bytes; only the last component keeps the replacement
  // character from the text.
  EXPECT_EQ(real_path(gone), dir / fs::path(gone).filename());
}

}  // namespace
}  // namespace tolvane::media
