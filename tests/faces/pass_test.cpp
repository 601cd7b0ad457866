// The faces pass end to end: generated media, the generated detector and recogniser, the real
// index database and people.json under a test root.
#include "faces/pass.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "index/embedder.hpp"
#include "helpers/temp_dir.hpp"
#include "faces/embed.hpp"
#include "faces/faces_fixtures.hpp"
#include "faces/people.hpp"
#include "faces/registry.hpp"
#include "faces/table.hpp"
#include "helpers/run_task.hpp"
#include "helpers/log_capture.hpp"
#include "library/purge.hpp"
#include "media/media.hpp"
#include "platform/process.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::faces {
namespace {

namespace fs = std::filesystem;
using test::Frame;

class FacesPass : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    dirs_ = platform::AppDirs::rooted(tmp_.path());
    media_ = tmp_.path() / "media";
    fs::create_directories(media_);
    env_.dirs = dirs_;
    env_.locations = test::install_face_models(tmp_.path());
    env_.state = &state_;
    env_.emit = events_.sink();
    env_.logical_processors = [] { return 4u; };
  }

  fs::path media(const std::string& name) const { return media_ / name; }

  struct Row {
    std::string path, person, crop, thumb;
    double t, score;
  };
  std::vector<Row> face_rows() {
    std::vector<Row> out;
    auto conn = settings::connect_db(dirs_, state_);
    auto table = open_faces_table(**conn);
    if (!table || !*table) return out;
    auto batches = settings::query_rows(**table, {"path", "person", "crop", "thumb", "t", "score"});
    for (const auto& b : *batches)
      for (std::size_t i = 0; i < b.num_rows(); ++i)
        out.push_back({(*settings::string_column(b, "path"))[i], (*settings::string_column(b, "person"))[i],
                       (*settings::string_column(b, "crop"))[i], (*settings::string_column(b, "thumb"))[i],
                       (*settings::f64_column(b, "t"))[i], (*settings::f64_column(b, "score"))[i]});
    return out;
  }
  std::map<std::string, std::vector<std::string>> persons_by_file() {
    std::map<std::string, std::vector<std::string>> m;
    for (const auto& r : face_rows()) m[fs::path(r.path).filename().string()].push_back(r.person);
    return m;
  }

  test::TempDir tmp_;
  platform::AppDirs dirs_ = platform::AppDirs::rooted("/nonexistent");
  fs::path media_;
  settings::AppState state_;
  test::EventLog events_;
  FacesPassEnv env_;
};

// The frames of one clip in a batch come from one ffmpeg run, as the same pictures a run each
// gives (a moving picture with key frames 2 s apart).
TEST_F(FacesPass, FramesOfOneClipComeFromOneRunAsTheSamePictures) {
  const fs::path clip = media("moving.mp4");
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=6 -c:v libx264 "
                           "-g 50 -pix_fmt yuv420p '" + clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  struct Counting final : platform::ProcessRunner {
    Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
      if (!o.argv.empty() && fs::path(o.argv.front()).filename() == "ffmpeg") ++ffmpeg_runs;
      return platform::system_process_runner().run(o);
    }
    std::atomic<int> ffmpeg_runs{0};
  } counting;
  media::MediaTools tools = media::MediaTools::from_path();
  tools.runner = &counting;
  std::vector<LibraryFrame> frames;
  for (double t : {0.5, 2.2, 2.3, 4.9}) frames.push_back({clip.string(), "moving.mp4", "clip", "", "", 0, t});
  std::vector<const LibraryFrame*> pointers;
  std::vector<fs::path> temps;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    pointers.push_back(&frames[k]);
    temps.push_back(frame_image_file(tmp_.path(), frames[k], k));
  }
  const auto together = make_clip_frame_images(tools, pointers, temps);
  EXPECT_EQ(counting.ffmpeg_runs.load(), 1);
  ASSERT_EQ(together.size(), frames.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const FrameImage alone = make_frame_image(media::MediaTools::from_path(), frames[k], temps[k]);
    ASSERT_TRUE(alone.image && together[k].image) << frames[k].t;
    EXPECT_EQ(together[k].image->width, alone.image->width);
    EXPECT_EQ(together[k].image->height, kFrameImageHeight);
    EXPECT_TRUE(together[k].image->pixels == alone.image->pixels) << frames[k].t;
    EXPECT_FALSE(fs::exists(temps[k]));
  }
  EXPECT_FALSE(together[0].image->pixels == together[3].image->pixels);  // the picture moves
}

TEST_F(FacesPass, FindsGroupsAndRecordsEveryFrameOnce) {
  ASSERT_TRUE(test::make_face_video(media("a.mp4"), {test::green_face()}));
  ASSERT_TRUE(test::make_face_video(media("b.mp4"), {test::yellow_face()}));
  ASSERT_TRUE(test::make_face_photo(media("c.jpg"), 640, 360, {test::green_face()}));
  ASSERT_TRUE(test::make_face_photo(media("d.jpg"), 640, 360, {}));
  test::write_library(dirs_, state_,
                      {{media("b.mp4"), "clip", 3}, {media("a.mp4"), "clip", 9.5}, {media("a.mp4"), "clip", 0},
                       {media("a.mp4"), "clip", 2}, {media("a.mp4"), "clip", 1}, {media("b.mp4"), "clip", 0},
                       {media("c.jpg"), "image", 0}, {media("d.jpg"), "image", 0}},
                      media_.string());
  test::LogCapture log("tolvane_lib::index::faces");
  double model_seconds = 0;
  env_.model_seconds = &model_seconds;
  auto st = faces_run(env_);
  ASSERT_TRUE(st) << st.error();
  EXPECT_GT(model_seconds, 0.0);

  // One person per face colour, in the order of the first frames (a.mp4 at 0 s comes first).
  auto by_file = persons_by_file();
  EXPECT_EQ(by_file["a.mp4"], (std::vector<std::string>(4, "p1")));
  EXPECT_EQ(by_file["b.mp4"], (std::vector<std::string>(2, "p2")));
  EXPECT_EQ(by_file["c.jpg"], (std::vector<std::string>{"p1"}));
  EXPECT_EQ(by_file["d.jpg"], (std::vector<std::string>{""}));  // the placeholder of a faceless frame
  for (const auto& r : face_rows()) {
    if (r.person.empty()) {
      EXPECT_EQ(r.crop, "");
      EXPECT_EQ(r.score, 0.0);
      continue;
    }
    EXPECT_GE(r.score, 0.85);
    auto crop = index::embedder::decode_rgb(r.crop);  // a real JPEG in the crops folder
    ASSERT_TRUE(crop) << r.crop;
    EXPECT_EQ(crop->width, 128u);
    EXPECT_EQ(fs::path(r.crop).parent_path(), tmp_.path() / "local" / "faces");
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "local" / "faces_tmp"));

  const Registry reg = load_people_registry(dirs_);
  ASSERT_EQ(reg.people.size(), 2u);
  EXPECT_EQ(reg.next, 2u);
  EXPECT_EQ(reg.people[0].n, 5u);
  EXPECT_TRUE(fs::exists(reg.people[0].cover));

  EXPECT_EQ(events_.payloads("face-progress"),
            (std::vector<std::string>{R"({"done":0,"total":8})", R"({"done":8,"total":8})", R"({"done":8,"total":8})"}));
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "info faces: 8 frames to scan\n");
  EXPECT_TRUE(lines.back().starts_with("info faces: 8/8 frames, 7 faces in ")) << lines.back();

  // Nothing is analysed twice.
  ASSERT_TRUE(faces_run(env_));
  EXPECT_EQ(events_.payloads("face-progress").size(), 3u);
  EXPECT_EQ(face_rows().size(), 8u);

  // A changed file is analysed again, with crops of new names; the others stay.
  const auto old_crops = [&] {
    std::set<std::string> s;
    for (const auto& r : face_rows()) s.insert(r.crop);
    return s;
  }();
  fs::last_write_time(media("a.mp4"), fs::last_write_time(media("a.mp4")) + std::chrono::seconds(10));
  {
    auto conn = settings::connect_db(dirs_, state_);
    ASSERT_TRUE((*settings::open_library_table(**conn))->update("path = " + settings::quote_sql_literal(media("a.mp4").string()),
                                                          "mtime", std::to_string(settings::file_mtime_secs(media("a.mp4")))));
  }
  ASSERT_TRUE(faces_run(env_));
  EXPECT_EQ(events_.payloads("face-progress")[3], R"({"done":0,"total":4})");
  const auto rows = face_rows();
  EXPECT_EQ(rows.size(), 8u);
  for (const auto& r : rows) {
    if (fs::path(r.path).filename() == "a.mp4") {
      EXPECT_EQ(r.person, "p1");
      EXPECT_FALSE(old_crops.contains(r.crop)) << r.crop;
    }
  }
  EXPECT_EQ(load_people_registry(dirs_).people[0].n, 9u);

  // A damaged people.json is set aside, and the ids the table still names are not made again.
  const fs::path people = *people_registry_path(dirs_);
  ASSERT_TRUE(util::write_file(people, R"({"next":2,"people":[{"id":"p1")"));
  fs::last_write_time(media("c.jpg"), fs::last_write_time(media("c.jpg")) + std::chrono::seconds(10));
  {
    auto conn = settings::connect_db(dirs_, state_);
    ASSERT_TRUE((*settings::open_library_table(**conn))->update("path = " + settings::quote_sql_literal(media("c.jpg").string()),
                                                          "mtime", std::to_string(settings::file_mtime_secs(media("c.jpg")))));
  }
  ASSERT_TRUE(faces_run(env_));
  EXPECT_EQ(persons_by_file()["c.jpg"], (std::vector<std::string>{"p3"}));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(people.parent_path()))
    aside = aside || e.path().filename().string().starts_with("people.json.damaged-");
  EXPECT_TRUE(aside);
}

TEST_F(FacesPass, BadFramesGiveClearOutcomes) {
  // 8000 × 8000: made 720 × 720 for detection; the face lands on the anchor at (320, 320).
  ASSERT_TRUE(test::make_face_photo(media("huge.jpg"), 8000, 8000, {{3750, 3750, 500, "0x00FF00"}}));
  ASSERT_TRUE(test::make_face_photo(media("crowd.png"), 640, 480, {{0, 0, 640, "0x00FF00"}}));
  // A 1 × 1 photo, and grey and CMYK JPEGs (a white face on black, a green one), by PIL.
  const std::tuple<const char*, const char*, const char*, int> pil[] = {
      {"tiny.jpg", "RGB", "(0, 255, 0)", 1}, {"grey.jpg", "L", "(255, 255, 255)", 640},
      {"cmyk.jpg", "CMYK", "(0, 255, 0)", 640}};
  for (const auto& [name, mode, colour, width] : pil) {
    platform::ProcessOptions o;
    o.argv = {"/usr/bin/python3", "-c",
              std::string("import sys\nfrom PIL import Image, ImageDraw\nw = int(sys.argv[2])\n"
                          "im = Image.new('RGB', (w, w * 9 // 16 or 1))\n"
                          "ImageDraw.Draw(im).rectangle([300, 140, 339, 179], fill=") +
                  colour + ")\nim.convert('" + mode + "').save(sys.argv[1], 'JPEG', quality=95)\n",
              media(name).string(), std::to_string(width)};
    auto r = platform::run_process(o);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error());
  }
  test::write_library(dirs_, state_,
                      {{media("tiny.jpg"), "image", 0}, {media("huge.jpg"), "image", 0}, {media("grey.jpg"), "image", 0},
                       {media("crowd.png"), "image", 0}, {media("cmyk.jpg"), "image", 0}},
                      media_.string());
  ASSERT_TRUE(faces_run(env_));
  auto by_file = persons_by_file();
  EXPECT_EQ(by_file["tiny.jpg"], (std::vector<std::string>{""}));
  EXPECT_EQ(by_file["huge.jpg"], (std::vector<std::string>{"p1"}));
  EXPECT_EQ(by_file["cmyk.jpg"], (std::vector<std::string>{"p1"}));
  ASSERT_EQ(by_file["grey.jpg"].size(), 1u);  // a white face: a person of its own
  EXPECT_NE(by_file["grey.jpg"][0], "p1");
  EXPECT_EQ(by_file["crowd.png"], (std::vector<std::string>(300, "p1")));  // 300 faces in one frame
  std::set<std::string> crops;
  for (const auto& r : face_rows())
    if (!r.crop.empty()) crops.insert(r.crop);
  EXPECT_EQ(crops.size(), 303u);
}

TEST_F(FacesPass, ModelsThatDoNotFitFailTheRunAndMarkNothing) {
  ASSERT_TRUE(test::make_face_photo(media("c.jpg"), 640, 360, {test::green_face()}));
  test::write_library(dirs_, state_, {{media("c.jpg"), "image", 0}}, media_.string());
  struct Case {
    const char* detector;
    const char* recogniser;
    const char* failure;  // empty: the run succeeds
    const char* person;   // of the frame's row after a successful run
  };
  const Case cases[] = {
      {"yunet_short.onnx", "sface.onnx", "face pass failed: faces: detect failed on ", nullptr},
      {"yunet.onnx", "sface_127.onnx", "returned 127 values per face; 128 expected", nullptr},
      {"yunet_nan.onnx", "sface.onnx", "", ""},  // NaN scores: no faces
  };
  for (const auto& c : cases) {
    test::TempDir root;
    env_.locations = test::install_face_models(root.path(), c.detector, c.recogniser);
    test::LogCapture log("tolvane_lib::index::faces");
    index::PassFlags flags;
    auto env = std::make_shared<FacesPassEnv>(env_);
    env->spawn = [](std::function<void()> task) { task(); };
    ASSERT_TRUE(start_faces_pass(env, flags));
    const auto rows = face_rows();
    if (*c.failure) {
      EXPECT_EQ(log.count_containing(c.failure), 1) << c.detector;
      // The failed run ends with the event that takes the pass off the status bar.
      EXPECT_EQ(events_.payloads("face-progress").back(), face_progress_json(0, 0)) << c.detector;
      EXPECT_TRUE(rows.empty()) << c.detector;
      EXPECT_FALSE(fs::exists(*people_registry_path(dirs_)));
      EXPECT_TRUE(fs::is_empty(tmp_.path() / "local" / "faces")) << "crops of a failed batch are removed";
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].person, c.person);
    }
  }
}

// A face crop is written while the recogniser is still to run: faces that end without a row
// leave no crop behind, neither a face without a usable vector nor the faces of a batch found
// while the batch before it failed to be assigned.
TEST_F(FacesPass, FacesThatGetNoRowLeaveNoCrop) {
  const fs::path crops = tmp_.path() / "local" / "faces";
  ASSERT_TRUE(test::make_face_photo(media("c.jpg"), 640, 360, {test::green_face()}));
  test::write_library(dirs_, state_, {{media("c.jpg"), "image", 0}}, media_.string());
  {
    test::TempDir root;
    FacesPassEnv env = env_;
    env.locations = test::install_face_models(root.path(), "yunet.onnx", "sface_nan.onnx");
    test::LogCapture log("tolvane_lib::index::faces");
    ASSERT_TRUE(faces_run(env));
    EXPECT_EQ(persons_by_file()["c.jpg"], (std::vector<std::string>{""}));
    EXPECT_EQ(log.count_containing("has no usable vector"), 1);
    EXPECT_TRUE(fs::is_empty(crops));
  }
  // Ten frames of a clip make two batches; people.json cannot be replaced (its temporary name
  // is taken by a folder), so the first batch fails while the second has been found.
  ASSERT_TRUE(test::make_face_video(media("a.mp4"), {test::green_face()}, 2));
  std::vector<test::Frame> frames;
  for (int k = 0; k < 10; ++k) frames.push_back({media("a.mp4").string(), "clip", 0.1 + 0.18 * k});
  test::write_library(dirs_, state_, frames, media_.string());
  fs::path blocker = *people_registry_path(dirs_);
  blocker += ".tmp";
  fs::create_directories(blocker / "x");
  const Status failed = faces_run(env_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("people.json could not be saved"), std::string::npos);
  EXPECT_EQ(persons_by_file().count("a.mp4"), 0u);
  EXPECT_TRUE(fs::is_empty(crops));
  fs::remove_all(blocker);
  ASSERT_TRUE(faces_run(env_));
  EXPECT_EQ(persons_by_file()["a.mp4"], std::vector<std::string>(10, "p1"));
  EXPECT_EQ(std::distance(fs::directory_iterator(crops), fs::directory_iterator()), 10);
}

// An ffmpeg that cannot start or that hangs (stopped by its time limit) gives no verdict on a
// clip: its frames are analysed once ffmpeg works again.
TEST_F(FacesPass, FramesWhoseHelperCannotStartOrHangsAreLeftForLater) {
  const fs::path hang = tmp_.path() / "hang";
  ASSERT_TRUE(util::write_file(hang, "#!/bin/sh\nexec sleep 1000\n"));
  fs::permissions(hang, fs::perms::owner_all);
  const struct {
    std::string ffmpeg, why;
  } cases[] = {
      {(tmp_.path() / "no-ffmpeg").string(), "a helper program failed to start"},
      {hang.string(), "a helper program timed out"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ffmpeg);
    const std::string clip = "a" + std::to_string(n) + ".mp4", photo = "c" + std::to_string(n++) + ".jpg";
    ASSERT_TRUE(test::make_face_video(media(clip), {test::green_face()}, 2));
    ASSERT_TRUE(test::make_face_photo(media(photo), 640, 360, {test::green_face()}));
    test::write_library(dirs_, state_, {{media(clip), "clip", 1}, {media(photo), "image", 0}}, media_.string());
    media::MediaTools broken;
    broken.ffmpeg = c.ffmpeg;
    broken.stall_limit = std::chrono::milliseconds(100);
    env_.frame_image = [&](const LibraryFrame& f, const fs::path& tmp) { return make_frame_image(broken, f, tmp); };
    {
      test::LogCapture log("tolvane_lib::index::faces");
      ASSERT_TRUE(faces_run(env_));
      EXPECT_EQ(log.count_containing(media(clip).string() + " at 1s: " + c.why + "); left for a later run"), 1);
    }
    auto by_file = persons_by_file();
    EXPECT_EQ(by_file.count(clip), 0u);  // no placeholder: analysed when ffmpeg is back
    EXPECT_EQ(by_file[photo], (std::vector<std::string>{"p1"}));
    env_.frame_image = nullptr;
    ASSERT_TRUE(faces_run(env_));
    EXPECT_EQ(persons_by_file()[clip], (std::vector<std::string>{"p1"}));
  }
}

// The whole-file read that tells a drive's fault from the file's: a read that stands still (a
// stalled share; here a pipe nobody writes to) is given up after the limit, the file is not read
// again while that read hangs, and once it has come back the file (now whole) reads again.
TEST(FacesReadCheck, AReadThatStandsStillIsGivenUpAndNotRepeated) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "stalled.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a reader's open does not wait
  ASSERT_GE(writer, 0);
  const auto limit = std::chrono::milliseconds(50);
  EXPECT_EQ(read_error(fifo.string(), limit), "reading the file stands still: no progress for 50 ms");
  EXPECT_EQ(read_error(fifo.string(), limit), "reading the file stands still (an earlier read has not come back)");
  ::close(writer);  // the waiting read ends
  fs::remove(fifo);
  ASSERT_TRUE(util::write_file(fifo, std::string(3 << 20, 'v')));
  std::optional<std::string> why;
  for (int i = 0; i < 500; ++i) {
    why = read_error(fifo.string(), std::chrono::seconds(30));
    if (!why) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(why, std::nullopt);
  EXPECT_EQ(read_error((dir.path() / "gone.mp4").string(), limit),
            "the file cannot be opened: No such file or directory");
}

// The open before any helper runs: one that does not answer (a stalled share; here a pipe with
// no writer, whose open waits for one) is given up after the limit and not tried again while it
// hangs; once it has come back the file opens again.
TEST(FacesReadCheck, AnOpenThatDoesNotAnswerIsGivenUpAndNotRepeated) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "stalled.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto limit = std::chrono::milliseconds(50);
  EXPECT_EQ(unreadable_source(fifo.string(), limit), "opening the file stands still: no answer for 50 ms");
  EXPECT_EQ(unreadable_source(fifo.string(), limit), "opening the file stands still (an earlier read has not come back)");
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // the waiting open ends
  ASSERT_GE(writer, 0);
  std::optional<std::string> why;
  for (int i = 0; i < 500; ++i) {
    why = unreadable_source(fifo.string(), std::chrono::seconds(30));
    if (!why) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(why, std::nullopt);
  ::close(writer);
}

// A folder on an unplugged drive: its frames get no row (not even a placeholder) and come back
// once the folder is there again; the run says so instead of reporting them analysed.
TEST_F(FacesPass, FramesOfAnUnreachableFileAreLeftUntilItIsBack) {
  ASSERT_TRUE(test::make_face_video(media("a.mp4"), {test::green_face()}, 2));
  ASSERT_TRUE(test::make_face_photo(media("c.jpg"), 640, 360, {test::green_face()}));
  // Two frames of one clip (made by one ffmpeg run) and a photo (made alone).
  test::write_library(dirs_, state_, {{media("a.mp4"), "clip", 0.5}, {media("a.mp4"), "clip", 1}, {media("c.jpg"), "image", 0}},
                      media_.string());
  const fs::path away = tmp_.path() / "unplugged";
  fs::rename(media_, away);
  {
    test::LogCapture log("tolvane_lib::index::faces");
    ASSERT_TRUE(faces_run(env_));
    EXPECT_TRUE(face_rows().empty());
    // One line for the folder, not one per frame.
    EXPECT_EQ(log.count_containing("left for a later run"), 1);
    EXPECT_EQ(log.count_containing("faces: 3 frames of " + media_.string() + " could not be read now (" +
                                   media("a.mp4").string() + " at 0.5s: the file cannot be opened: "),
              1);
    EXPECT_EQ(log.count_containing("faces: 0/3 frames, 0 faces"), 1);
    EXPECT_EQ(events_.payloads("face-progress").back(), face_progress_json(3, 3));  // the status bar clears
  }
  fs::rename(away, media_);
  ASSERT_TRUE(faces_run(env_));
  EXPECT_EQ(persons_by_file()["a.mp4"], (std::vector<std::string>{"p1", "p1"}));
  EXPECT_EQ(persons_by_file()["c.jpg"], (std::vector<std::string>{"p1"}));
  auto people = people_summaries(dirs_, state_);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 1u);
  EXPECT_EQ((*people)[0].faces, 3u);
}

// A folder or a file removed while the pass works on it: what the pass found there is not
// written afterwards (nor its crops kept), so no person points into what was removed.
TEST_F(FacesPass, RemovalsDuringThePassLeaveNoRowsOfWhatWasRemoved) {
  const fs::path a = media_ / "A", b = media_ / "B";
  fs::create_directories(a);
  fs::create_directories(b);
  for (const char* n : {"a1.jpg", "a2.jpg"}) ASSERT_TRUE(test::make_face_photo(a / n, 640, 360, {test::green_face()}));
  for (const char* n : {"b1.jpg", "b2.jpg"}) ASSERT_TRUE(test::make_face_photo(b / n, 640, 360, {test::yellow_face()}));
  const struct {
    bool folder;  // remove folder A, or only the file a1.jpg
    std::vector<std::string> left;
  } cases[] = {{true, {"b1.jpg", "b2.jpg"}}, {false, {"a2.jpg", "b1.jpg", "b2.jpg"}}};
  for (const auto& c : cases) {
    test::TempDir root;
    dirs_ = platform::AppDirs::rooted(root.path());
    env_.dirs = dirs_;
    auto state = std::make_shared<settings::AppState>();
    env_.state = state.get();
    test::write_library(dirs_, *state, {{(a / "a1.jpg").string(), "image", 0}, {(a / "a2.jpg").string(), "image", 0}},
                        a.string());
    test::write_library(dirs_, *state, {{(b / "b1.jpg").string(), "image", 0}, {(b / "b2.jpg").string(), "image", 0}},
                        b.string());
    ASSERT_TRUE(settings::write_sources(dirs_, {a.string(), b.string()}));
    std::atomic<bool> removed{false};
    env_.frame_image = [&](const LibraryFrame& f, const fs::path& tmp) {
      if (f.source_root == a.string() && !removed.exchange(true)) {
        if (c.folder) EXPECT_TRUE(test::run_task(library::purge_source(dirs_, a.string(), state)));
        else EXPECT_TRUE(library::purge_paths(dirs_, *state, {(a / "a1.jpg").string()}));
      }
      return make_frame_image(media::default_media_tools(), f, tmp);
    };
    ASSERT_TRUE(faces_run(env_));
    auto conn = settings::connect_db(dirs_, *state);
    auto table = open_faces_table(**conn);
    ASSERT_TRUE(table && *table);
    std::vector<std::string> left;
    std::set<std::string> crops;
    const auto batches = settings::query_rows(**table, {"path", "crop"});
    ASSERT_TRUE(batches);
    for (const auto& batch : *batches)
      for (std::size_t i = 0; i < batch.num_rows(); ++i) {
        left.push_back(fs::path((*settings::string_column(batch, "path"))[i]).filename().string());
        crops.insert((*settings::string_column(batch, "crop"))[i]);
      }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.folder;
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(root.path() / "local" / "faces")) on_disk.insert(e.path().string());
    EXPECT_EQ(on_disk.size(), crops.size()) << "crops of rows that were not written are removed";
    auto people = people_summaries(dirs_, *state);
    ASSERT_TRUE(people);
    for (const auto& p : *people) {
      const auto clips = find_person_clips(dirs_, *state, p.id);
      ASSERT_TRUE(clips);
      for (const auto& clip : *clips) EXPECT_FALSE(c.folder && clip.path.starts_with(a.string())) << clip.path;
    }
  }
}

// A source that opens but fails while it is read (a failing disk) is the drive's fault, not
// the file's: its frames are left for a later run instead of getting a "no faces" row for good.
// A file that reads through but is no picture does get its row.
TEST_F(FacesPass, AReadErrorLeavesTheFrameForLaterButAFileThatIsNoPictureIsDone) {
  // Reading /proc/self/mem from its start fails with EIO after a successful open.
  fs::create_symlink("/proc/self/mem", media("failing.jpg"));
  fs::create_symlink("/proc/self/mem", media("failing.mp4"));
  ASSERT_TRUE(util::write_file(media("junk.jpg"), "not a picture").ok());
  test::write_library(dirs_, state_,
                      {{media("failing.jpg"), "image", 0}, {media("failing.mp4"), "clip", 0.5},
                       {media("failing.mp4"), "clip", 1}, {media("junk.jpg"), "image", 0}},
                      media_.string());
  test::LogCapture log("tolvane_lib::index::faces");
  ASSERT_TRUE(faces_run(env_));
  EXPECT_EQ(persons_by_file(), (std::map<std::string, std::vector<std::string>>{{"junk.jpg", {""}}}));
  EXPECT_EQ(log.count_containing("faces: 3 frames of " + media_.string() + " could not be read now"), 1);
  EXPECT_EQ(log.count_containing(": reading the file failed: "), 1);
  EXPECT_EQ(log.count_containing("faces: 1/4 frames, 0 faces"), 1);
}

// The frames of a folder removed while the pass runs are skipped at once: none of them is made
// or analysed after the removal, beyond those of the batch already being made.
TEST_F(FacesPass, ARemovedFolderStopsBeingAnalysedAtOnce) {
  const fs::path a = media_ / "A", b = media_ / "B";
  std::vector<Frame> in_a, in_b;
  for (int i = 0; i < 3 * static_cast<int>(kFaceBatch); ++i) in_a.push_back({(a / "a.mp4").string(), "clip", i * 1.0});
  for (int i = 0; i < 2; ++i) in_b.push_back({(b / "b.mp4").string(), "clip", i * 1.0});
  auto state = std::make_shared<settings::AppState>();
  env_.state = state.get();
  test::write_library(dirs_, *state, in_a, a.string());
  test::write_library(dirs_, *state, in_b, b.string());
  ASSERT_TRUE(settings::write_sources(dirs_, {a.string(), b.string()}));
  std::atomic<int> made_a{0}, made_b{0};
  env_.frame_image = [&](const LibraryFrame& f, const fs::path&) {
    if (f.source_root == b.string()) {
      ++made_b;
    } else if (made_a++ == 0) {
      EXPECT_TRUE(test::run_task(library::purge_source(dirs_, a.string(), state)));
    }
    return FrameImage{};  // faceless
  };
  ASSERT_TRUE(faces_run(env_));
  EXPECT_LE(made_a.load(), static_cast<int>(kFaceBatch)) << "frames of the removed folder were still made";
  EXPECT_EQ(made_b.load(), 2);
  EXPECT_EQ(persons_by_file(), (std::map<std::string, std::vector<std::string>>{{"b.mp4", {"", ""}}}));
  EXPECT_EQ(events_.payloads("face-progress").back(), face_progress_json(26, 26));
}

// Crops go with their rows: when a file changes, when a file or a folder leaves the library.
// A person whose cover went with them shows another of their faces.
TEST_F(FacesPass, CropsGoWithTheirRowsAndACoverGivesWay) {
  const fs::path a = media_ / "A", b = media_ / "B";
  fs::create_directories(a);
  fs::create_directories(b);
  ASSERT_TRUE(test::make_face_photo(a / "a1.jpg", 640, 360, {test::green_face()}));
  for (const char* n : {"b1.jpg", "b2.jpg"}) ASSERT_TRUE(test::make_face_photo(b / n, 640, 360, {test::green_face()}));
  ASSERT_TRUE(test::make_face_photo(b / "c.jpg", 640, 360, {test::yellow_face()}));
  auto state = std::make_shared<settings::AppState>();
  env_.state = state.get();
  test::write_library(dirs_, *state, {{(a / "a1.jpg").string(), "image", 0}}, a.string());
  test::write_library(dirs_, *state,
                      {{(b / "b1.jpg").string(), "image", 0}, {(b / "b2.jpg").string(), "image", 0},
                       {(b / "c.jpg").string(), "image", 0}},
                      b.string());
  ASSERT_TRUE(settings::write_sources(dirs_, {a.string(), b.string()}));
  const fs::path crops_dir = tmp_.path() / "local" / "faces";
  // File name → its crop; and every crop on disk is some row's crop.
  auto crops = [&] {
    std::map<std::string, std::string> by_file;
    std::set<std::string> named;
    for (const auto& r : face_rows()) {
      by_file[fs::path(r.path).filename().string()] = r.crop;
      named.insert(r.crop);
    }
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(crops_dir)) on_disk.insert(e.path().string());
    EXPECT_EQ(on_disk, named);
    return by_file;
  };
  ASSERT_TRUE(faces_run(env_));
  const auto first = crops();
  ASSERT_EQ(first.size(), 4u);

  // c.jpg changes: its row and crop are made again.
  fs::last_write_time(b / "c.jpg", fs::last_write_time(b / "c.jpg") + std::chrono::seconds(10));
  test::write_library(dirs_, *state, {{(b / "c.jpg").string(), "image", 0}}, b.string());
  ASSERT_TRUE(faces_run(env_));
  const auto changed = crops();
  EXPECT_FALSE(fs::exists(first.at("c.jpg")));
  EXPECT_NE(changed.at("c.jpg"), first.at("c.jpg"));

  // Folder A goes, whose face was the first of its person and so the cover.
  auto people = people_summaries(dirs_, *state);
  ASSERT_TRUE(people);
  ASSERT_FALSE(people->empty());
  EXPECT_EQ((*people)[0].cover, first.at("a1.jpg"));
  ASSERT_TRUE(test::run_task(library::purge_source(dirs_, a.string(), state)));
  EXPECT_EQ(crops().count("a1.jpg"), 0u);
  people = people_summaries(dirs_, *state);
  ASSERT_TRUE(people);
  ASSERT_EQ(people->size(), 1u);
  EXPECT_EQ((*people)[0].faces, 2u);
  EXPECT_TRUE((*people)[0].cover == first.at("b1.jpg") || (*people)[0].cover == first.at("b2.jpg"))
      << (*people)[0].cover;

  // A file goes.
  ASSERT_TRUE(library::purge_paths(dirs_, *state, {(b / "b2.jpg").string()}));
  EXPECT_EQ(crops(), (std::map<std::string, std::string>{{"b1.jpg", first.at("b1.jpg")}, {"c.jpg", changed.at("c.jpg")}}));
}

TEST_F(FacesPass, StaleRowsGoAndUnreadableLibraryRowsDeleteNothing) {
  // No library table: nothing happens, not even the faces table.
  ASSERT_TRUE(faces_run(env_));
  EXPECT_FALSE(*settings::open_table_if_exists(**settings::connect_db(dirs_, state_), kFacesTable));
  EXPECT_TRUE(events_.payloads("face-progress").empty());

  ASSERT_TRUE(test::make_face_photo(media("c.jpg"), 640, 360, {}));
  std::vector<Frame> frames;
  for (int i = 0; i < 450; ++i) frames.push_back({media("c.jpg").string(), "image", static_cast<double>(i)});
  test::write_library(dirs_, state_, frames, media_.string());
  env_.frame_image = [](const LibraryFrame&, const fs::path&) { return FrameImage{}; };  // faceless, fast
  ASSERT_TRUE(faces_run(env_));
  EXPECT_EQ(face_rows().size(), 450u);

  // A library table whose thumb column is not text: the run fails and no face row goes.
  auto conn = *settings::connect_db(dirs_, state_);
  ASSERT_TRUE(conn->drop_table("library"));
  using F = platform::vecdb::Field;
  platform::vecdb::Schema odd({F::utf8("path"), F::utf8("name"), F::utf8("kind"), F::utf8("source_root"),
                               F::float64("mtime"), F::float64("t"), F::float64("thumb")});
  platform::vecdb::Utf8Array p, n, k, r;
  platform::vecdb::Float64Array m, t, th;
  p.push("x"), n.push("x"), k.push("image"), r.push("/"), m.push(0), t.push(0), th.push(1);
  auto one = platform::vecdb::RecordBatch::make(odd, {p, n, k, r, m, t, th});
  ASSERT_TRUE(conn->create_table("library", odd, *one));
  test::LogCapture log("tolvane_lib::index::faces");
  auto st = faces_run(env_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("`thumb`"), std::string::npos);
  EXPECT_EQ(face_rows().size(), 450u);

  // An empty library table: every face row goes, in groups of 200 thumbnails.
  ASSERT_TRUE(conn->drop_table("library"));
  test::write_library(dirs_, state_, {}, media_.string());
  const auto before = events_.payloads("face-progress").size();
  ASSERT_TRUE(faces_run(env_));
  EXPECT_TRUE(face_rows().empty());
  EXPECT_EQ(events_.payloads("face-progress").size(), before);
}

TEST(FacesPassStart, NeedsBothModelFilesAndRerunsOnce) {
  test::TempDir tmp;
  settings::AppState state;
  auto env = std::make_shared<FacesPassEnv>();
  env->dirs = platform::AppDirs::rooted(tmp.path());
  env->state = &state;
  env->locations = inference::models::ModelLocations{tmp.path() / "data", {},
                                          test::catalogue_with_sizes({{std::string(kFaceModelId) + "/yunet.onnx", 1},
                                                                      {std::string(kFaceModelId) + "/sface.onnx", 1}})};
  std::vector<std::function<void()>> spawned;
  env->spawn = [&](std::function<void()> task) { spawned.push_back(std::move(task)); };
  index::PassFlags flags;
  EXPECT_FALSE(start_faces_pass(env, flags));
  EXPECT_FALSE(flags.running || flags.run_again);
  fs::create_directories(tmp.path() / "data" / "models" / kFaceModelId);
  std::ofstream(tmp.path() / "data" / "models" / kFaceModelId / "yunet.onnx") << "x";
  EXPECT_FALSE(start_faces_pass(env, flags));  // sface.onnx still missing
  std::ofstream(tmp.path() / "data" / "models" / kFaceModelId / "sface.onnx") << "x";
  EXPECT_TRUE(start_faces_pass(env, flags));
  EXPECT_FALSE(start_faces_pass(env, flags));
  EXPECT_FALSE(start_faces_pass(env, flags));
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(flags.running);
  EXPECT_EQ(face_thread_count(0), 2u);
  EXPECT_EQ(face_thread_count(3), 2u);
  EXPECT_EQ(face_thread_count(12), 6u);
  EXPECT_EQ(face_thread_count(64), 8u);
  EXPECT_EQ(face_progress_json(3, 20), R"({"done":3,"total":20})");
}

}  // namespace
}  // namespace tolvane::faces
