#include "index/indexing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "index/embedder.hpp"
#include "fixtures/media_fixtures.hpp"
#include "helpers/german_locale.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "helpers/log_capture.hpp"
#include "platform/events.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"

namespace tolvane::index {
namespace {

namespace fs = std::filesystem;

void ffmpeg(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = platform::run_process(o);
  ASSERT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
}

void video_with_cut(const fs::path& out, const char* first, const char* second) {
  ffmpeg({"-f", "lavfi", "-i", std::string("color=c=") + first + ":s=64x36:d=2:r=10", "-f", "lavfi", "-i",
          std::string("color=c=") + second + ":s=64x36:d=2:r=10", "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]",
          "-map", "[v]", "-pix_fmt", "yuv420p", "file:" + out.string()});
}

// Collects "index-progress" payloads.
struct Progress {
  std::mutex mu;
  std::vector<util::json> events;
  platform::events::ListenerId id;
  Progress() {
    id = platform::events::listen("index-progress", [this](const util::json& p) {
      std::lock_guard l(mu);
      events.push_back(p);
    });
  }
  ~Progress() { platform::events::unlisten(id); }
  util::json last() {
    std::lock_guard l(mu);
    return events.back();
  }
  void clear() {
    std::lock_guard l(mu);
    events.clear();
  }
};

struct IndexingFixture : ::testing::Test {
  test::TempDir tmp;
  fs::path root = tmp.path() / "Footage";
  media::scan::ProbeCacheSlot probe_cache;
  settings::AppState state;
  IndexEnv env;
  int passes_started = 0;

  void SetUp() override {
    fs::create_directories(root / "sub");
    video_with_cut(root / "cut.mp4", "red", "blue");
    video_with_cut(root / "sub" / "-dash:name.mp4", "green", "red");
    ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x36:d=6:r=10", "-pix_fmt", "yuv420p", "file:" + (root / "plain.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", "file:" + (root / "red.png").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x48", "-frames:v", "1", "file:" + (root / "blue.jpg").string()});
    ASSERT_TRUE(util::write_file(root / "notes.txt", "not media").ok());

    env.model = model::ModelApp::rooted(tmp.path() / "app", TOLVANE_TEST_FIXTURES);
    env.dirs = env.model.dirs;
    env.tools = media::MediaTools::from_path();
    env.probe_cache = &probe_cache;
    env.start_analysis_passes = [this] { ++passes_started; };
  }

  // The `dur` of every row of a path (nothing for a null).
  std::vector<std::optional<double>> durations(const std::string& path) {
    auto conn = settings::connect_db(env.dirs, state).value();
    auto table = settings::open_library_table(*conn).value().value();
    auto b = table.query().where("path = " + settings::quote_sql_literal(path)).select({"dur"}).limit(100).execute().value();
    std::vector<std::optional<double>> out;
    for (const auto& batch : b) {
      const auto* col = settings::f64_column(batch, "dur");
      for (std::size_t i = 0; i < col->values.size(); ++i)
        out.push_back(col->is_null(i) ? std::nullopt : std::optional<double>(col->values[i]));
    }
    return out;
  }

  std::vector<double> frame_times(const std::string& path) {
    auto conn = settings::connect_db(env.dirs, state).value();
    auto table = settings::open_library_table(*conn).value().value();
    auto b = table.query().where("path = " + settings::quote_sql_literal(path)).select({"t"}).limit(100).execute().value();
    std::vector<double> out;
    for (const auto& batch : b)
      for (double t : settings::f64_column(batch, "t")->values) out.push_back(t);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The folder is listed before the first file is worked on: a pass killed in the middle leaves
// its rows under a listed folder.
TEST_F(IndexingFixture, TheFolderIsListedBeforeItsFilesAreWorkedOn) {
  std::optional<std::vector<std::string>> listed_at_first_file;
  const auto sub = platform::events::listen("index-progress", [&](const util::json& p) {
    const std::string file = p.value("file", "");
    if (!listed_at_first_file && !file.empty() && file != "完成") listed_at_first_file = settings::read_sources(env.dirs);
  });
  auto done = index_library(env, root.string(), state);
  platform::events::unlisten(sub);
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(listed_at_first_file);
  EXPECT_EQ(*listed_at_first_file, (std::vector<std::string>{root.string()}));
  EXPECT_EQ(settings::read_sources(env.dirs), (std::vector<std::string>{root.string()}));
}

TEST_F(IndexingFixture, AFolderBecomesFramesAndOnlyChangesAreRedone) {
  Progress progress;
  auto first = index_library(env, root.string(), state);
  ASSERT_TRUE(first.ok()) << first.error();
  // cut.mp4 and -dash:name.mp4: two 2 s scenes, one frame each; plain.mp4: 6 s evenly, 3 frames;
  // two photos: one frame each. 2 + 2 + 3 + 1 + 1.
  EXPECT_EQ(first->videos, 5u);
  EXPECT_EQ(first->frames, 9u);
  EXPECT_EQ(frame_times((root / "cut.mp4").string()), (std::vector<double>{1, 3}));
  EXPECT_EQ(frame_times((root / "plain.mp4").string()), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(frame_times((root / "red.png").string()), (std::vector<double>{0}));
  EXPECT_EQ(progress.last(), (util::json{{"done", 9}, {"total", 9}, {"file", "完成"}}));
  EXPECT_EQ(settings::read_sources(env.dirs), (std::vector<std::string>{root.string()}));
  EXPECT_EQ(passes_started, 1);
  const fs::path frames = *env.dirs.local_data() / "frames";
  const std::string cut_id = settings::path_id((root / "cut.mp4").string());
  EXPECT_TRUE(fs::exists(frames / (cut_id + "_000.jpg")));
  EXPECT_TRUE(fs::exists(frames / (cut_id + "_001.jpg")));

  // The vectors mean something: the text "red" is nearest to a red frame.
  auto embedder = model::load_embedder(env.model, model::embedder_slot(state)).value();
  auto red = embedder::embed_text(*embedder, "red").value();
  auto conn = settings::connect_db(env.dirs, state).value();
  auto table = settings::open_library_table(*conn).value().value();
  auto near = table.query().nearest_to(red).select({"path", "t"}).limit(1).execute().value();
  const std::string best = settings::string_column(near[0], "path")->values[0];
  const double best_t = settings::f64_column(near[0], "t")->values[0];
  const bool red_frame = best == (root / "red.png").string() || (best == (root / "cut.mp4").string() && best_t == 1) ||
                         (best == (root / "sub" / "-dash:name.mp4").string() && best_t == 3);
  EXPECT_TRUE(red_frame) << best << " at " << best_t;

  // Unchanged: nothing planned, nothing written.
  progress.clear();
  auto second = index_library(env, root.string(), state);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->frames, 9u);
  EXPECT_EQ(progress.last(), (util::json{{"done", 0}, {"total", 0}, {"file", "完成"}}));

  // A touched video is embedded again; a removed one loses its rows.
  const fs::path plain = root / "plain.mp4";
  timespec ts[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, plain.c_str(), ts, 0), 0);
  fs::remove(root / "cut.mp4");
  progress.clear();
  auto third = index_library(env, root.string(), state);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third->videos, 4u);
  EXPECT_EQ(third->frames, 7u);
  EXPECT_EQ(progress.last(), (util::json{{"done", 3}, {"total", 3}, {"file", "完成"}}));
  EXPECT_TRUE(frame_times((root / "cut.mp4").string()).empty());
}

// Every stored row as text (frame images by name and content), in stored order.
std::vector<std::string> stored_rows(const IndexEnv& env, settings::AppState& state) {
  auto conn = settings::connect_db(env.dirs, state).value();
  auto table = settings::open_library_table(*conn).value().value();
  auto batches = table.query().limit(10000).execute().value();
  const fs::path frames = *env.dirs.local_data() / "frames";
  std::vector<std::string> out;
  for (const auto& b : batches) {
    const auto* vectors = b.column_as<platform::vecdb::FixedSizeListArray>("vector");
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      util::json row;
      for (const char* c : {"video_id", "path", "name", "kind", "source_root"}) row[c] = settings::string_column(b, c)->values[i];
      for (const char* c : {"t", "mtime"}) row[c] = settings::f64_column(b, c)->values[i];
      const auto* dur = settings::f64_column(b, "dur");
      row["dur"] = dur->is_null(i) ? util::json(nullptr) : util::json(dur->values[i]);
      const fs::path thumb = settings::string_column(b, "thumb")->values[i];
      row["thumb"] = fs::relative(thumb, frames).string();
      row["thumb_bytes"] = util::read_file(thumb).value_or("<missing>");
      std::string bits(reinterpret_cast<const char*>(vectors->row(i).data()), vectors->row(i).size_bytes());
      row["vector"] = util::json::binary(std::vector<std::uint8_t>(bits.begin(), bits.end()));
      out.push_back(row.dump(-1, ' ', false, util::json::error_handler_t::replace));
    }
  }
  return out;
}

TEST_F(IndexingFixture, FilesPreparedAheadGiveTheRowsAndEventsOfOneFileAtATime) {
  // More files than are prepared ahead, and one that cannot be decoded.
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) fs::copy_file(root / "cut.mp4", root / name);
  ASSERT_TRUE(util::write_file(root / "broken.mp4", "not a video").ok());

  Progress progress;
  IndexEnv serial = env;
  serial.files_ahead = 0;
  auto one = index_library(serial, root.string(), state);
  ASSERT_TRUE(one.ok()) << one.error();
  const auto serial_events = progress.events;
  progress.clear();

  IndexEnv ahead = env;
  ahead.model = model::ModelApp::rooted(tmp.path() / "app-ahead", TOLVANE_TEST_FIXTURES);
  ahead.dirs = ahead.model.dirs;
  ASSERT_GE(ahead.files_ahead, 2u);
  settings::AppState ahead_state;
  auto two = index_library(ahead, root.string(), ahead_state);
  ASSERT_TRUE(two.ok()) << two.error();

  EXPECT_EQ(two->videos, one->videos);
  EXPECT_EQ(two->frames, one->frames);
  EXPECT_EQ(one->frames, 15u);  // 9 of the library, 2 for each copy; nothing of broken.mp4
  EXPECT_EQ(progress.events, serial_events);
  const auto rows = stored_rows(serial, state);
  EXPECT_EQ(rows.size(), 15u);
  EXPECT_EQ(stored_rows(ahead, ahead_state), rows);
}

// Rows are written within a file as time passes, with the file named in the partial-file
// record meanwhile; a pass cut off there resumes the file from the frames it lacks.
TEST_F(IndexingFixture, AFileCutOffInTheMiddleIsResumedFromTheFramesItLacks) {
  const std::string plain = (root / "plain.mp4").string(), longer = (root / "long.mp4").string();
  // 20 s: ten frames, so progress events come while it is embedded.
  ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=64x36:d=20:r=10", "-pix_fmt", "yuv420p", "file:" + longer});
  const fs::path record = tmp.path() / "app" / "data" / kPartialFileName;
  env.flush_seconds = 0;  // every frame's row is written at once
  bool named_midway = false;
  std::size_t rows_midway = 0;
  const auto sub = platform::events::listen("index-progress", [&](const util::json&) {
    if (auto text = util::read_file(record); text && text->find("long.mp4") != std::string::npos) {
      named_midway = true;
      rows_midway = std::max(rows_midway, frame_times(longer).size());
    }
  });
  auto first = index_library(env, root.string(), state);
  platform::events::unlisten(sub);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto all = frame_times(plain);
  ASSERT_GE(all.size(), 3u);
  EXPECT_TRUE(named_midway);
  EXPECT_GE(rows_midway, 1u);
  EXPECT_FALSE(fs::exists(record));

  // What a kill after the first frame leaves: one row, and the record naming the file.
  auto conn = settings::connect_db(env.dirs, state).value();
  auto table = settings::open_library_table(*conn).value().value();
  ASSERT_TRUE(table.delete_rows("path = " + settings::quote_sql_literal(plain) + " AND t > " + std::to_string(all[0] + 1e-3)));
  ASSERT_EQ(frame_times(plain).size(), 1u);
  util::json j{{"root", root.string()}, {"path", plain}, {"mtime", settings::file_mtime_secs(root / "plain.mp4")}};
  ASSERT_TRUE(util::write_file(record, j.dump()).ok());
  test::LogCapture log("tolvane_lib::index::indexing");
  auto resumed = index_library(env, root.string(), state);
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_EQ(frame_times(plain), all);
  EXPECT_EQ(log.count_containing("resuming " + plain + ": 1 frames were written"), 1);
  EXPECT_EQ(log.count_containing("1 files to embed"), 1);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(resumed->frames, first->frames);
}

TEST_F(IndexingFixture, FailuresNameTheirCause) {
  auto missing = index_library(env, (root / "nope").string(), state);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "不是有效目录: " + (root / "nope").string());

  IndexEnv no_model = env;
  no_model.model = model::ModelApp::rooted(tmp.path() / "app2", tmp.path() / "empty-project");
  no_model.dirs = no_model.model.dirs;
  settings::AppState fresh;
  auto r = index_library(no_model, root.string(), fresh);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), model::model_missing_text("siglip-b16"));
}

TEST_F(IndexingFixture, IndexFolderMarksPendingOnlyWhileItsPassRuns) {
  auto r = index_folder(env, (root / "nope").string(), std::shared_ptr<settings::AppState>(&state, [](settings::AppState*) {}));
  std::promise<Result<LibraryCounts>> done;
  platform::runtime::spawn_task([&, task = std::move(r)]() mutable -> platform::runtime::Task<void> {
    done.set_value(co_await std::move(task));
  });
  auto result = done.get_future().get();
  ASSERT_FALSE(result.ok());
  // A failed pass keeps its folder marked for the next start.
  EXPECT_EQ(settings::load_pending_imports(env.dirs).count((root / "nope").string()), 1u);
  EXPECT_FALSE(state.index_lock.is_locked());
}

// Under a German locale printf writes "-ss 1,00", which ffmpeg refuses: no video frame would be
// taken at all.
TEST_F(IndexingFixture, FramesAreTakenUnderAGermanLocale) {
  test::GermanLocale german;
  ASSERT_TRUE(german.active()) << german.error();
  auto r = index_library(env, root.string(), state);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->frames, 9u);
  EXPECT_EQ(frame_times((root / "plain.mp4").string()), (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(frame_times((root / "cut.mp4").string()), (std::vector<double>{1, 3}));
}

// A name that is not valid UTF-8 is stored under its lossy text but read through its real
// bytes, and found unchanged by the next pass.
TEST_F(IndexingFixture, NamesThatAreNotUtf8AreIndexedOnce) {
  const fs::path odd = tmp.path() / "Odd";
  fs::create_directories(odd);
  const fs::path clip = odd / "Stra\xDF" "e.mp4";
  const fs::path photo = odd / "caf\xE9.jpg";
  video_with_cut(clip, "red", "blue");
  ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=64x48", "-frames:v", "1", "file:" + photo.string()});
  auto first = index_library(env, odd.string(), state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->videos, 2u);
  EXPECT_EQ(first->frames, 3u);
  const std::string clip_text = media::lossy_utf8(clip.native());
  EXPECT_EQ(frame_times(clip_text), (std::vector<double>{1, 3}));
  EXPECT_EQ(frame_times(media::lossy_utf8(photo.native())), (std::vector<double>{0}));
  const fs::path frames = *env.dirs.local_data() / "frames";
  EXPECT_TRUE(media::image_is_current(clip, frames / (settings::path_id(clip_text) + "_001.jpg")));

  Progress progress;
  auto second = index_library(env, odd.string(), state);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->frames, 3u);
  EXPECT_EQ(progress.last(), (util::json{{"done", 0}, {"total", 0}, {"file", "完成"}}));
}

// Valid clips of odd shapes are indexed by at least their first frame: one frame long, a third
// of a second, turned by 90 degrees, with a subtitle stream. A clip of which no frame decodes is
// skipped with one line and not tried again until it changes.
TEST_F(IndexingFixture, ShortTurnedAndOddClipsAreIndexedOnce) {
  const fs::path lib = tmp.path() / "Odd clips";
  fs::create_directories(lib);
  const std::string src = "testsrc=size=64x36:rate=25";
  ffmpeg({"-f", "lavfi", "-i", src, "-frames:v", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "file:" + (lib / "one.mp4").string()});
  ffmpeg({"-f", "lavfi", "-i", src + ":duration=0.3", "-c:v", "libvpx-vp9", "file:" + (lib / "short.webm").string()});
  ASSERT_TRUE(test::make_video(lib / "turned.mp4", {.seconds = 3.0, .rotate = 90}));
  ASSERT_TRUE(util::write_file(tmp.path() / "subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n"));
  ffmpeg({"-f", "lavfi", "-i", src + ":duration=2", "-i", "file:" + (tmp.path() / "subs.srt").string(), "-map", "0:v",
          "-map", "1:s", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:s", "srt", "file:" + (lib / "subtitled.mkv").string()});
  // Its index is whole but its pictures are zeros: ffprobe reads it, no frame decodes.
  const fs::path zeros = lib / "zeros.mp4";
  ffmpeg({"-f", "lavfi", "-i", src + ":duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
          "file:" + zeros.string()});
  std::string bytes = *util::read_file(zeros);
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + 68), bytes.end(), '\0');
  ASSERT_TRUE(util::write_file(zeros, bytes));
  test::CountingRunner runner;
  env.tools = test::counting_tools(runner);
  test::LogCapture index_log("tolvane_lib::index::indexing");

  auto first = index_library(env, lib.string(), state);
  ASSERT_TRUE(first.ok()) << first.error();
  for (const char* name : {"one.mp4", "short.webm", "turned.mp4", "subtitled.mkv"})
    EXPECT_FALSE(frame_times((lib / name).string()).empty()) << name;
  EXPECT_EQ(frame_times((lib / "one.mp4").string()), std::vector<double>{0});
  EXPECT_TRUE(frame_times(zeros.string()).empty());
  EXPECT_EQ(index_log.count_containing("embed failed"), 0);
  EXPECT_EQ(index_log.count_containing("skipping " + zeros.string() + ": no frame of the video can be decoded"), 1);

  const int started = runner.started;
  auto second = index_library(env, lib.string(), state);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(runner.started, started) << "nothing is tried again";
  EXPECT_EQ(index_log.count_containing("skipping"), 1);
}

// A clip whose frame runs stand still (a stalled share, a hung decoder) while ffmpeg itself
// starts gets no frames, but no verdict either: it is indexed once its runs work again.
TEST_F(IndexingFixture, AClipWhoseFrameRunsHangIsNotRememberedAsUndecodable) {
  const fs::path lib = tmp.path() / "Stalled";
  fs::create_directories(lib);
  const fs::path clip = lib / "clip.mp4";
  ASSERT_TRUE(test::make_video(clip, {.seconds = 3.0}));
  const fs::path hang = tmp.path() / "ffmpeg";
  ASSERT_TRUE(util::write_file(hang, "#!/bin/sh\ncase \"$1\" in -version) echo ffmpeg version 0; exit 0;; esac\n"
                                     "exec sleep 1000\n"));
  fs::permissions(hang, fs::perms::owner_all);
  IndexEnv hung = env;
  hung.tools.ffmpeg = hang.string();
  hung.tools.stall_limit = std::chrono::milliseconds(100);
  test::LogCapture index_log("tolvane_lib::index::indexing");
  auto first = index_library(hung, lib.string(), state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(frame_times(clip.string()).empty());
  EXPECT_EQ(index_log.count_containing("skipping"), 0);
  auto second = index_library(env, lib.string(), state);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(frame_times(clip.string()).empty());
}

// Empty, truncated and non-media files are skipped with one line each naming the file and the
// reason, and not looked at again until they change. HEIC photos are decoded, photos are
// upright and have no duration.
TEST_F(IndexingFixture, JunkIsSkippedOnceAndPhotosAreWhole) {
  const fs::path lib = tmp.path() / "Mixed";
  fs::create_directories(lib);
  ASSERT_TRUE(util::write_file(lib / "empty.mp4", ""));
  ASSERT_TRUE(util::write_file(lib / "notes.mp4", "plain text, not media"));
  ASSERT_TRUE(util::write_file(lib / "notes.heic", "plain text, not media"));
  ASSERT_EQ(test::make_heic(lib / "photo.heic"), "");
  ASSERT_TRUE(test::make_photo(lib / "whole.png", 640, 360));
  const std::string png = *util::read_file(lib / "whole.png");
  fs::remove(lib / "whole.png");
  ASSERT_TRUE(util::write_file(lib / "cut.png", png.substr(0, png.size() / 2)));  // its header still reads
  ASSERT_TRUE(test::make_halves_photo(lib / "turned.jpg"));
  ASSERT_TRUE(test::set_exif_orientation(lib / "turned.jpg", 6));
  // What an earlier scan left in the cache for a photo: ffprobe's one-frame "duration".
  const fs::path turned = lib / "turned.jpg";
  media::scan::merge_probe_entries(env.dirs,
                            {{turned.string(), media::scan::Entry{settings::file_mtime_secs(turned), fs::file_size(turned), 64, 36, 0.04}}},
                            probe_cache);
  test::CountingRunner runner;
  env.tools = test::counting_tools(runner);
  test::LogCapture scan_log("tolvane_lib::scan"), index_log("tolvane_lib::index::indexing"),
      media_log("tolvane_lib::media");

  auto first = index_library(env, lib.string(), state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->videos, 2u);
  EXPECT_EQ(first->frames, 2u);
  EXPECT_EQ(scan_log.count_containing("skipping"), 3);
  EXPECT_EQ(scan_log.count_containing("skipping " + (lib / "empty.mp4").string() + ": the file is empty"), 1);
  EXPECT_EQ(scan_log.count_containing("skipping " + (lib / "notes.mp4").string() + ": no video stream"), 1);
  EXPECT_EQ(scan_log.count_containing("skipping " + (lib / "notes.heic").string() + ": not a picture"), 1);
  // The cut PNG is found out at its frame: one line from the decoder's fallback, one for the
  // frame, one naming the file.
  EXPECT_EQ(index_log.count_containing("embed failed for " + (lib / "cut.png").string()), 1);
  EXPECT_EQ(index_log.count_containing("skipping " + (lib / "cut.png").string() + ": the picture cannot be decoded"), 1);
  EXPECT_EQ(index_log.count_containing("embed failed"), 1);
  EXPECT_EQ(media_log.count_containing("make_thumbnail failed"), 1);
  EXPECT_EQ(index_log.count_containing("frames/"), 0) << "no message names an internal frame image";

  const fs::path frames = *env.dirs.local_data() / "frames";
  const fs::path heic_frame = frames / (settings::path_id((lib / "photo.heic").string()) + "_000.jpg");
  EXPECT_EQ(util::read_file(heic_frame)->substr(0, 2), "\xFF\xD8");
  auto upright = media::probe_video(media::MediaTools::from_path(), frames / (settings::path_id(turned.string()) + "_000.jpg"));
  ASSERT_TRUE(upright);
  EXPECT_EQ(std::make_pair(upright->width, upright->height), std::make_pair(36u, 64u));
  EXPECT_EQ(durations(turned.string()), (std::vector<std::optional<double>>{std::nullopt}));

  // The next pass probes nothing and logs nothing.
  const int started = runner.started;
  auto second = index_library(env, lib.string(), state);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(runner.started, started);
  EXPECT_EQ(scan_log.count_containing("skipping"), 3);
  EXPECT_EQ(index_log.count_containing("embed failed"), 1);
  EXPECT_EQ(index_log.count_containing("skipping"), 1);

  // A junk file that becomes a video is indexed.
  video_with_cut(lib / "notes.mp4", "green", "red");
  auto third = index_library(env, lib.string(), state);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(frame_times((lib / "notes.mp4").string()), (std::vector<double>{1, 3}));
}

}  // namespace
}  // namespace tolvane::index
