// Object erase: the mask, the frame-rate probe and the request reader; whole runs through the
// dispatcher with the generated MI-GAN model on a red box over a green frame.
#include "clip_tools/erase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures/clip_media.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/small_fs.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/run_journal.hpp"
#include "util/files.hpp"

namespace tolvane::clip_tools::erase {
namespace {

using util::json;

// The rectangle is given in fractions of the frame, and the expected edges show the rounding:
// outwards. For x 0.333 and w 0.333 on 200 columns the edges fall at 66.6 and 133.2, so the holes
// run from column 66 up to, not including, 134. Parts outside the frame are cut off: x 0.9 with w
// 0.5 on 100 columns ends at 100.
TEST(Erase, MaskCoversEveryTouchedPixel) {
  struct Case {
    double x, y, w, h;
    std::uint32_t width, height;
    int c0, c1, r0, r1;  // holes: columns [c0, c1), rows [r0, r1); c0 == c1: none
  } cases[] = {
      {0.25, 0.2, 0.5, 0.5, 200, 100, 50, 150, 20, 70},
      {0.333, 0, 0.333, 1, 200, 100, 66, 134, 0, 100},
      {0.9, 0, 0.5, 0.1, 100, 10, 90, 100, 0, 1},
      {-0.2, 0, 0.3, 1, 100, 10, 0, 10, 0, 10},
      {0.1, 0.1, 0, 0.5, 100, 10, 0, 0, 0, 0},
      {std::nan(""), 0, 0.5, 1e300, 100, 10, 0, 0, 0, 0},  // not a number: no hole, no undefined conversion
      {0.5, -1e300, 1e300, 1e301, 100, 10, 50, 100, 0, 10},  // huge values saturate
  };
  for (const auto& c : cases) {
    const auto m = build_erase_mask(c.x, c.y, c.w, c.h, c.width, c.height);
    // One byte-sized cell count per pixel, even when there is no hole. The product is taken in
    // size_t, so it does not wrap in 32 bits.
    ASSERT_EQ(m.size(), std::size_t{c.width} * c.height);
    std::size_t holes = 0;
    for (std::uint32_t r = 0; r < c.height; ++r)
      for (std::uint32_t col = 0; col < c.width; ++col) {
        // The mask is stored row by row, and 0 marks a pixel to be filled; any other value keeps
        // the pixel.
        const bool hole = m[r * c.width + col] == 0;
        holes += hole;
        const bool want = c.c0 < c.c1 && int(col) >= c.c0 && int(col) < c.c1 && int(r) >= c.r0 && int(r) < c.r1;
        ASSERT_EQ(hole, want) << c.x << " " << c.w << " at " << col << "," << r;
      }
    if (c.c0 == c.c1) {
      EXPECT_EQ(holes, 0u);
    }
  }
}

// The text is a fraction or a plain number, with blanks and a line end around it allowed. What
// gives no usable rate falls back to 30: no text, 0/0, a word in place of a number, a negative
// rate, or 1e400, which is beyond a double.
TEST(Erase, FrameRateText) {
  struct Case {
    const char* text;
    double rate;
  } cases[] = {{"30000/1001\n", 30000.0 / 1001}, {"25/1", 25}, {"0/0", 30}, {"", 30},   {"24", 24},
               {"x/1", 30},                      {"-5/1", 30}, {"1e400", 30}, {" 50 ", 50}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parse_frame_rate(c.text), c.rate) << c.text;
}

// A request may come as an object, with its keys in any order and an unknown one such as `more`
// passed over, or as an array read by position.
TEST(Erase, RequestReader) {
  auto obj = read_request(json::parse(
      R"({"out":"/o.mp4","mask":{"w":0.5,"kind":"rect","x":0.1,"y":0.2,"h":0.3},"path":"/v.mp4","start":1,"end":2,"more":0})"));
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_DOUBLE_EQ(obj->mask.w, 0.5);
  EXPECT_EQ(obj->out, "/o.mp4");
  // By position: path, start, end, out, mask. The mask is itself an array, with its kind first and
  // then x, y, w, h.
  auto arr = read_request(json::parse(R"(["/v.mp4", 0, 1, "/o.mp4", ["rect", 0, 0, 1, 1]])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_DOUBLE_EQ(arr->mask.h, 1);
  // The texts are compared whole, so a changed wording fails here. In the nested array the kind is
  // not counted: ["rect", 0, 0, 1] has four entries but is reported as length 3, against the 4
  // numbers expected.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"path":"/v.mp4","start":1,"end":2,"mask":{"kind":"rect","x":0,"y":0,"w":1,"h":1}})", "missing field `out`"},
      {R"({"path":"/v.mp4","start":1,"end":2,"out":"/o","mask":{"kind":"oval","x":0,"y":0,"w":1,"h":1}})",
       "unknown variant `oval`, expected `rect`"},
      {R"({"path":"/v.mp4","start":1,"end":2,"out":"/o","mask":{"kind":"rect","x":0,"y":0,"w":1}})", "missing field `h`"},
      {R"(["/v.mp4", 0, 1, "/o.mp4"])", "invalid length 4, expected struct EraseRequest with 5 elements"},
      {R"(["/v.mp4", 0, 1, "/o.mp4", ["rect", 0, 0, 1]])", "invalid length 3, expected struct variant MaskSpec::Rect with 4 elements"},
  };
  for (const auto& b : bad) {
    auto r = read_request(json::parse(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error);
  }
}

// The folders and the command context of one test. `tmp` must stay declared before `ctx`, because
// members are initialised in that order and `ctx` is built from its path.
struct Rig {
  test::TempDir tmp;
  app::CommandContext ctx{nullptr, platform::AppDirs::rooted(tmp.path() / "app")};
  // Whatever the fixture is called, it is stored as migan.onnx, and a later call replaces the
  // earlier model. The catalogue is rebuilt after the copy because it takes its sizes from the
  // files then on disk.
  void install(const std::string& fixture) {
    const auto dir = tmp.path() / "app" / "data" / "models" / "migan";
    fs::create_directories(dir);
    fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "clip-tools" / fixture, dir / "migan.onnx",
                  fs::copy_options::overwrite_existing);
    // The generated model counts as installed with its own size.
    ctx.model_catalogue = test::catalogue_sized_like(tmp.path() / "app" / "data" / "models");
  }
  fs::path local() const { return tmp.path() / "app" / "local"; }
};

// Counts direct entries only. A folder that does not exist counts as empty, so the "nothing left"
// checks also hold for a run that ended before creating it.
std::size_t entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The mask is taken as raw JSON so that a test can also send a rectangle the command has to
// refuse.
json request(const fs::path& src, double start, double end, const fs::path& out, json mask) {
  return {{"req", {{"path", src.string()}, {"start", start}, {"end", end}, {"out", out.string()}, {"mask", mask}}}};
}

const json kLeftHalf = {{"kind", "rect"}, {"x", 0.0}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}};

// Gives -1 when ffprobe yields no result or prints nothing, as for a stream the file does not
// have; a missing sound track therefore fails the length checks. std::stod stops at the line end
// after the number.
double stream_seconds(const fs::path& file, const char* stream) {
  auto out = platform::run_process({{"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                     "stream=duration", "-of", "csv=p=0", file.string()},
                                    {}, {}, {}});
  if (!out || out->out.empty()) return -1;
  return std::stod(out->out);
}

TEST(EraseClip, FillsTheRectangleInEveryFrameAndKeepsTheSound) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("migan.onnx");
  const auto src = rig.tmp.path() / "src.mp4";
  // Green frame, a red box moving within the left half, a tone.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "color=green:s=128x72:r=10:d=2[bg];color=red:s=20x20:r=10[fg];[bg][fg]overlay=x='4+t*10':y=20:shortest=1",
                                "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                                "-pix_fmt", "yuv420p", "-c:a", "aac", media::ffmpeg_input(src)}));
  {
    // The source does show red where the box is.
    const auto frame = rig.tmp.path() / "src.png";
    // At 1.0 s the box stands at x = 4 + 1.0 * 10 = 14 and covers 20 × 20 = 400 pixels. Asking for
    // more than 200 red ones leaves room for blurred edges.
    ASSERT_TRUE(test::run_ffmpeg({"-ss", "1.0", "-i", media::ffmpeg_input(src), "-frames:v", "1", media::ffmpeg_input(frame)}));
    const std::string px = test::rgb_pixels(frame);
    std::size_t red = 0;
    // Three bytes a pixel, red first. Plain char may be signed, and without the cast a red of 150
    // or more would then read as negative.
    for (std::size_t i = 0; i + 2 < px.size(); i += 3) red += static_cast<unsigned char>(px[i]) > 150;
    EXPECT_GT(red, 200u);
  }
  const auto src_size = fs::file_size(src);
  const auto src_time = fs::last_write_time(src);
  const auto out = rig.tmp.path() / "out" / "erased.mp4";
  fs::create_directories(out.parent_path());
  test::EventLog events("erase-progress");
  // From 0.5 to 1.5 s at 10 frames a second is 10 frames, the total in the events below. The log
  // is opened before this call so that the first event is caught.
  auto r = test::dispatch("erase_clip", request(src, 0.5, 1.5, out, kLeftHalf), rig.ctx);
  // Two layers: an empty `r` means that no handler took the command, an empty `*r` that the
  // handler returned an error.
  ASSERT_TRUE(r && *r) << (r ? r->error() : "unhandled");
  // The answer is the output path as JSON text, so the quotes are part of the comparison.
  EXPECT_EQ(**r, json(out.string()).dump());
  EXPECT_EQ(test::stages(events.seen()),
            "(0,1,extract)(0,10,inpaint)(1,10,inpaint)(5,10,inpaint)(9,10,inpaint)(10,10,inpaint)(10,10,encode)(10,10,done)");
  EXPECT_NEAR(stream_seconds(out, "v:0"), 1.0, 0.15);
  EXPECT_GT(stream_seconds(out, "a:0"), 0.5);
  // No red is left in the left half; the right half is still plain green.
  const auto frame = rig.tmp.path() / "frame.png";
  // 0.5 s into the output is 1.0 s in the source, the moment at which the red box was counted
  // above.
  ASSERT_TRUE(test::run_ffmpeg({"-ss", "0.5", "-i", media::ffmpeg_input(out), "-frames:v", "1", media::ffmpeg_input(frame)}));
  const std::string px = test::rgb_pixels(frame);
  ASSERT_EQ(px.size(), 128u * 72 * 3);
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 128; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(px.data()) + (y * 128 + x) * 3;
      // ffmpeg's "green" is (0, 128, 0); both limits leave room for coding loss. A box left
      // unfilled would break the red limit, a black fill the green one.
      ASSERT_LT(p[0], 60) << x << "," << y;  // red stays low everywhere
      ASSERT_GT(p[1], 90) << x << "," << y;
    }
  // The source is untouched; no work folder and no temporary file are left.
  EXPECT_EQ(fs::file_size(src), src_size);
  EXPECT_EQ(fs::last_write_time(src), src_time);
  EXPECT_EQ(entries(rig.local() / "erase"), 0u);
  // The temporary output is written in this same folder, so one entry means that only erased.mp4
  // remains.
  EXPECT_EQ(entries(out.parent_path()), 1u);
}

TEST(EraseClip, OddSizesAreCroppedToEvenAndAFullFolderIsRefused) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("migan.onnx");
  const auto src = rig.tmp.path() / "odd.mp4";
  // libx264 cannot store an odd size in 4:2:0; 4:4:4 can, as some cameras and screen recorders do.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=65x37:rate=10:duration=1", "-c:v", "libx264",
                                "-preset", "ultrafast", "-pix_fmt", "yuv444p", media::ffmpeg_input(src)}));
  // Makes sure the source really has the odd width; otherwise the even sizes below would prove
  // nothing.
  ASSERT_EQ(media::probe_video(src)->width, 65u);
  const auto out = rig.tmp.path() / "erased.mp4";
  test::EventLog events("erase-progress");
  auto r = test::dispatch("erase_clip", request(src, 0, 0.5, out, kLeftHalf), rig.ctx);
  ASSERT_TRUE(r && *r) << (r ? r->error() : "unhandled");
  const auto info = media::probe_video(out);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 36u);
  EXPECT_EQ(test::stages(events.seen()),
            "(0,1,extract)(0,5,inpaint)(1,5,inpaint)(5,5,inpaint)(5,5,encode)(5,5,done)");

  // If the mount is not permitted the test is reported as skipped, although the cropping half
  // above has already run.
  test::SmallFs full(rig.tmp.path() / "full", "size=64k");
  if (!full.mounted) GTEST_SKIP() << "no right to mount a small folder";
  auto refused = test::dispatch("erase_clip", request(src, 0, 0.5, full.dir / "o.mp4", kLeftHalf), rig.ctx);
  ASSERT_TRUE(refused && !*refused);
  // Only the start is compared, since the amount of space that follows depends on the estimate.
  EXPECT_TRUE(refused->error().starts_with("输出文件夹空间不足：约需 ")) << refused->error();
  EXPECT_TRUE(fs::is_empty(full.dir));
}

TEST(EraseClip, AVariableFrameRateSourceKeepsItsTiming) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("migan.onnx");
  const auto src = rig.tmp.path() / "vfr.mp4";
  // 30 frames a second for one second, then 10 a second: 90 frames over about 7 seconds.
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=96x54:rate=30:duration=3", "-vf",
                                "setpts='if(lt(N,30),N/30,1+(N-30)/10)/TB'", "-vsync", "vfr", "-c:v", "libx264",
                                "-preset", "ultrafast", "-pix_fmt", "yuv420p", media::ffmpeg_input(src)}));
  const auto out = rig.tmp.path() / "erased.mp4";
  // The first 6 seconds hold 30 + 50 = 80 frames. Written out at a steady 30 a second they would
  // last about 2.7 s, so the length check below fails if the source's own timing is lost.
  auto r = test::dispatch("erase_clip", request(src, 0, 6, out, kLeftHalf), rig.ctx);
  ASSERT_TRUE(r && *r) << (r ? r->error() : "unhandled");
  EXPECT_NEAR(stream_seconds(out, "v:0"), 6.0, 0.2);
}

TEST(EraseClip, BadInputsAreRefusedAndLeaveNothingBehind) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  const auto src = rig.tmp.path() / "src.mp4";
  ASSERT_TRUE(test::make_video(src, {.seconds = 1.0, .audio = true}));
  const auto sound = rig.tmp.path() / "tone.m4a";
  ASSERT_TRUE(test::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", media::ffmpeg_input(sound)}));
  const auto out = rig.tmp.path() / "o.mp4";
  const std::string no_model = "擦除模型（MI-GAN）尚未下载。请在「设置」中下载后再试。";
  // Both masks are well-formed requests, so they pass the reader and are refused for their
  // geometry: one has no width, the other starts to the right of the frame.
  const json zero = {{"kind", "rect"}, {"x", 0.2}, {"y", 0.2}, {"w", 0.0}, {"h", 0.5}};
  const json outside = {{"kind", "rect"}, {"x", 1.2}, {"y", 0.2}, {"w", 0.3}, {"h", 0.5}};
  // The order of the cases matters: an installed model stays for those that follow, so the two
  // without one come first. The very first also shows that a missing source is reported ahead of a
  // missing model.
  struct Case {
    std::string model;  // fixture installed first ("" none)
    json payload;
    std::string error;
  } cases[] = {
      {"", request(rig.tmp.path() / "gone.mp4", 0, 1, out, kLeftHalf), "源文件不存在"},
      {"", request(src, 0, 1, out, kLeftHalf), no_model},
      {"migan.onnx", request(src, 0, 1, src, kLeftHalf), "输出文件不能是源文件"},
      {"migan.onnx", request(src, 0, 1, rig.tmp.path() / "." / "src.mp4", kLeftHalf), "输出文件不能是源文件"},
      {"migan.onnx", request(src, 0, 1, out, zero), "擦除区域无效（超出画面或大小为零）"},
      {"migan.onnx", request(src, 0, 1, out, outside), "擦除区域无效（超出画面或大小为零）"},
      {"migan.onnx", request(sound, 0, 1, out, kLeftHalf), "源文件没有视频画面"},
      {"migan.onnx", request(src, 3, 4, out, kLeftHalf), "剪辑区间超出文件范围"},
      {"migan.onnx", request(src, 0, 1, rig.tmp.path() / "no" / "such" / "o.mp4", kLeftHalf), "回编码失败"},
      {"migan_one_input.onnx", request(src, 0, 1, out, kLeftHalf), "Unexpected MI-GAN input count: 1 (expected 2: image + mask)"},
      {"migan_wide.onnx", request(src, 0, 1, out, kLeftHalf), "MI-GAN 输出尺寸异常：得到 13824 期望 6912"},
  };
  // Two cases name the source itself as output, once through a "." in the path, so its time is
  // checked afterwards.
  const auto before = fs::last_write_time(src);
  for (const auto& c : cases) {
    if (!c.model.empty()) rig.install(c.model);
    auto r = test::dispatch("erase_clip", c.payload, rig.ctx);
    ASSERT_TRUE(r && !*r) << c.payload.dump();
    EXPECT_EQ(r->error(), c.error) << c.payload.dump();
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(fs::last_write_time(src), before);
  EXPECT_EQ(entries(rig.local() / "erase"), 0u);
  // Only the two sources and the model folder's parent remain beside them.
  std::size_t stray = 0;
  for (const auto& e : fs::directory_iterator(rig.tmp.path()))
    if (e.path().filename().string().find(".erase-") != std::string::npos) ++stray;
  EXPECT_EQ(stray, 0u);
}

// While the result is written under its temporary name, a journal of this run in the local data
// folder names it; the next start removes what journals of ended runs name (and only files named
// as an erase's temporary output), and reframe work folders of ended runs.
TEST(EraseClip, TheTemporaryOutputIsJournalledAndAKilledRunsIsRemovedAtTheNextStart) {
  if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg missing";
  Rig rig;
  rig.install("migan.onnx");
  const auto src = rig.tmp.path() / "src.mp4";
  ASSERT_TRUE(test::make_video(src, {.seconds = 2.0, .audio = true}));
  const auto out = rig.tmp.path() / "out" / "erased.mp4";
  fs::create_directories(out.parent_path());
  std::atomic<bool> running{true};
  std::size_t seen = 0, journalled = 0;
  // Polls the output folder from a second thread while the command runs. Each sighting of a
  // dot-named file is counted, and counted again if a journal names it.
  auto watcher = std::async(std::launch::async, [&] {
    while (running) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(out.parent_path(), ec)) {
        if (!e.path().filename().string().starts_with(".")) continue;
        bool named = false;
        for (const auto& j : fs::directory_iterator(rig.local() / "erase", ec)) {
          const std::string text = util::read_file(j.path()).value_or("");
          // The journal must hold exactly the run's text, a line break and the full path. One that
          // vanishes between listing and reading gives "" and does not match.
          named = named || text == platform::run_text(platform::this_run()) + "\n" + e.path().string();
        }
        // An output renamed meanwhile took its journal with it.
        if (!named && !fs::exists(e.path(), ec)) continue;
        ++seen;
        journalled += named;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = test::dispatch("erase_clip", request(src, 0, 2, out, kLeftHalf), rig.ctx);
  // Must come before any ASSERT: a failed one leaves the test, and the destructor of a future from
  // std::async waits for its thread, which would loop for good. get() then ends the thread's
  // writes before the plain counters are read.
  running = false;
  watcher.get();
  ASSERT_TRUE(r && *r) << (r ? r->error() : "unhandled");
  // Without a single sighting the comparison below would hold as 0 == 0 and show nothing.
  ASSERT_GT(seen, 0u) << "the temporary output was never seen";
  EXPECT_EQ(journalled, seen) << "a temporary output stood without its journal";
  EXPECT_EQ(entries(rig.local() / "erase"), 0u);

  // What a killed run left: its temporary output and a reframe work folder; a journal that names
  // a file of another name; and this run's own, which stay.
  platform::RunId ended = platform::this_run();
  // Only the boot id differs, while the process id is that of this live process. Being ended thus
  // has to follow from the whole run text, not from the process id alone.
  ended.boot = "0f0f0f0f-0000-4000-8000-000000000000";
  const std::string gone = platform::run_text(ended) + "\n";
  const std::string pid = std::to_string(::getpid());
  const fs::path left = out.parent_path() / (".erased.erase-" + pid + "-91.mp4");
  const fs::path users = out.parent_path() / "holiday.mp4";
  const fs::path mine = out.parent_path() / (".erased.erase-" + pid + "-93.mp4");
  for (const auto& f : {left, users, mine}) ASSERT_TRUE(util::write_file(f, "x"));
  ASSERT_TRUE(util::write_file(rig.local() / "erase" / (pid + "-91.journal"), gone + left.string()));
  // An ended run's journal naming a file without the temporary form of name: the journal goes, the
  // file stays.
  ASSERT_TRUE(util::write_file(rig.local() / "erase" / (pid + "-92.journal"), gone + users.string()));
  ASSERT_TRUE(util::write_file(rig.local() / "erase" / (pid + "-93.journal"),
                               platform::run_text(platform::this_run()) + "\n" + mine.string()));
  const fs::path work = rig.local() / "reframe_work";
  // Here the journal carries no path; folder and journal belong together by name. The file inside
  // makes the folder non-empty, so removing it has to include its contents.
  fs::create_directories(work / (pid + "-94"));
  ASSERT_TRUE(util::write_file(work / (pid + "-94") / "still.png", "x"));
  ASSERT_TRUE(util::write_file(work / (pid + "-94.journal"), gone));
  fs::create_directories(work / (pid + "-95"));
  ASSERT_TRUE(util::write_file(work / (pid + "-95.journal"), platform::run_text(platform::this_run()) + "\n"));

  clean_up_ended_tools(rig.ctx.dirs);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(users));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(out));
  // Journals 91 and 92 are gone, the second although its file was kept; 93 belongs to this run and
  // remains.
  EXPECT_EQ(entries(rig.local() / "erase"), 1u);
  EXPECT_FALSE(fs::exists(work / (pid + "-94")));
  EXPECT_FALSE(fs::exists(work / (pid + "-94.journal")));
  EXPECT_TRUE(fs::exists(work / (pid + "-95")));
}

}  // namespace
}  // namespace tolvane::clip_tools::erase
