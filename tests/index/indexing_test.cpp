#include "index/indexing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "embedder.hpp"
#include "helpers/temp_dir.hpp"
#include "index/db.hpp"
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
  scan::ProbeCacheSlot probe_cache;
  db::AppState state;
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

  std::vector<double> frame_times(const std::string& path) {
    auto conn = db::connect_db(env.dirs, state).value();
    auto table = db::open_library_table(*conn).value().value();
    auto b = table.query().where("path = " + db::quote_sql_literal(path)).select({"t"}).limit(100).execute().value();
    std::vector<double> out;
    for (const auto& batch : b)
      for (double t : db::f64_column(batch, "t")->values) out.push_back(t);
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
  const std::string cut_id = db::path_id((root / "cut.mp4").string());
  EXPECT_TRUE(fs::exists(frames / (cut_id + "_000.jpg")));
  EXPECT_TRUE(fs::exists(frames / (cut_id + "_001.jpg")));

  // The vectors mean something: the text "red" is nearest to a red frame.
  auto embedder = model::load_embedder(env.model, state.embedder).value();
  auto red = embedder::embed_text(*embedder, "red").value();
  auto conn = db::connect_db(env.dirs, state).value();
  auto table = db::open_library_table(*conn).value().value();
  auto near = table.query().nearest_to(red).select({"path", "t"}).limit(1).execute().value();
  const std::string best = db::string_column(near[0], "path")->values[0];
  const double best_t = db::f64_column(near[0], "t")->values[0];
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

TEST_F(IndexingFixture, FailuresNameTheirCause) {
  auto missing = index_library(env, (root / "nope").string(), state);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "不是有效目录: " + (root / "nope").string());

  IndexEnv no_model = env;
  no_model.model = model::ModelApp::rooted(tmp.path() / "app2", tmp.path() / "empty-project");
  no_model.dirs = no_model.model.dirs;
  db::AppState fresh;
  auto r = index_library(no_model, root.string(), fresh);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), model::model_missing_text("siglip-b16"));
}

TEST_F(IndexingFixture, IndexFolderMarksPendingOnlyWhileItsPassRuns) {
  auto r = index_folder(env, (root / "nope").string(), std::shared_ptr<db::AppState>(&state, [](db::AppState*) {}));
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

}  // namespace
}  // namespace tolvane::index
