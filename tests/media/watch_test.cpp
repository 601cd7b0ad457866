#include "media/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "settings/sources.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::media::watch {
namespace {

using test::TempDir;
namespace asio = boost::asio;

TEST(WatchFolders, PathBelongsToTheFirstListedFolder) {
  const std::vector<std::string> sources = {"D:\\Media", "D:\\Media2", "/srv/a", "/srv/a/b", "/trail/", "/Case"};
  struct Case {
    const char* path;
    std::vector<std::string> folders;
  } cases[] = {
      {"D:\\Media2\\a.mp4", {"D:\\Media2"}},
      {"D:\\Media\\x\\a.MOV", {"D:\\Media"}},
      {"D:\\Media/a.mp4", {}},  // a backslash folder is separated by backslashes only
      {"/srv/a/b/c.jpg", {"/srv/a"}},  // nested: the first listed wins
      {"/trail/x.png", {"/trail/"}},
      {"/srv/a/notes.txt", {}},
      {"/srv/ab/c.mp4", {}},
      {"/case/a.mp4", {}},
      {"/elsewhere/a.mp4", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(changed_folders({c.path}, sources), c.folders) << c.path;
  EXPECT_TRUE(path_in_folder("/srv/a", "/srv/a"));
  EXPECT_EQ(changed_folders({"/srv/a/1.mp4", "/trail/2.mp4", "/srv/a/3.mp4"}, sources),
            (std::vector<std::string>{"/srv/a", "/trail/"}));
}

struct Emitted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  EventSink sink() {
    return [this](std::string_view e, std::string_view p) {
      std::lock_guard l(mu);
      events.emplace_back(e, p);
      cv.notify_all();
    };
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return events.size() >= n; });
  }
};

std::string json_text(const std::string& s) { return util::dump_compact(util::json(s)); }

TEST(ChangeForwarder, OneEventPerFolderPerBatch) {
  TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  asio::io_context io;
  Emitted out;
  auto fwd = ChangeForwarder::create(io.get_executor(), dirs, out.sink(), std::chrono::hours(1));
  fwd->send({"/lib/a/1.mp4", "/lib/a/notes.txt"});
  fwd->send({"/lib/b/2.jpg", "/lib/a/3.mp4"});
  fwd->send({"/lib/c/x.mp4"});
  // The folder list is read when the batch is handled.
  ASSERT_TRUE(settings::write_sources(dirs, {"/lib/a", "/lib/b"}));
  fwd->close();
  fwd->send({"/lib/a/late.mp4"});
  io.run();
  EXPECT_EQ(out.events, (std::vector<std::pair<std::string, std::string>>{
                            {"source-changed", json_text("/lib/a")}, {"source-changed", json_text("/lib/b")}}));
}

TEST(ChangeForwarder, QuietWindowEndsABatch) {
  TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  ASSERT_TRUE(settings::write_sources(dirs, {"/lib"}));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  Emitted out;
  auto fwd = ChangeForwarder::create(io.get_executor(), dirs, out.sink(), std::chrono::milliseconds(20));
  fwd->send({"/lib/a.mp4"});
  EXPECT_TRUE(out.wait_for_count(1));
  fwd->send({"/lib/b.mp4"});
  EXPECT_TRUE(out.wait_for_count(2));
  work.reset();
  io.stop();
  runner.join();
  EXPECT_EQ(out.events.at(0).second, json_text("/lib"));
}

class FolderWatcherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path() / "app");
  asio::io_context io;
  Emitted out;
  WatcherSlot slot;

  void start() { start_folder_watcher(WatchEnv{dirs, out.sink(), io.get_executor(), std::chrono::hours(1), {}}, slot); }
  std::unordered_set<std::string> watched() {
    auto l = lock_watcher(slot);
    return l.slot() ? l.slot()->watched : std::unordered_set<std::string>{};
  }
  // Drops the watcher: what it saw is delivered and the batch handled at once.
  void stop_and_collect() {
    lock_watcher(slot).slot().reset();
    io.run();
  }
};

TEST_F(FolderWatcherTest, BurstGivesOneEventForItsFolder) {
  const fs::path a = tmp.path() / "A", b = tmp.path() / "B";
  fs::create_directories(a / "sub");
  fs::create_directories(b);
  ASSERT_TRUE(settings::write_sources(dirs, {a.string(), b.string(), (tmp.path() / "missing").string()}));
  start();
  EXPECT_EQ(watched(), (std::unordered_set<std::string>{a.string(), b.string()}));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(util::write_file(a / "sub" / ("clip" + std::to_string(i) + ".mp4"), "x"));
  ASSERT_TRUE(util::write_file(b / "notes.txt", "not media"));
  stop_and_collect();
  EXPECT_EQ(out.events, (std::vector<std::pair<std::string, std::string>>{{"source-changed", json_text(a.string())}}));
}

// A subfolder moved away or deleted takes its files out of the library, whatever it held; a
// new empty one changes nothing.
TEST_F(FolderWatcherTest, ASubfolderThatLeavesCountsAndANewEmptyOneDoesNot) {
  const fs::path a = tmp.path() / "A", b = tmp.path() / "B", c = tmp.path() / "C";
  fs::create_directories(a / "trip");
  fs::create_directories(b / "old");
  fs::create_directories(c);
  ASSERT_TRUE(util::write_file(b / "old" / "notes.txt", "not media"));
  ASSERT_TRUE(settings::write_sources(dirs, {a.string(), b.string(), c.string()}));
  start();
  fs::rename(a / "trip", tmp.path() / "trip moved away");
  fs::remove_all(b / "old");
  fs::create_directories(c / "new");
  stop_and_collect();
  EXPECT_EQ(out.events, (std::vector<std::pair<std::string, std::string>>{{"source-changed", json_text(a.string())},
                                                                         {"source-changed", json_text(b.string())}}));
}

TEST_F(FolderWatcherTest, SyncFollowsSourcesJson) {
  const fs::path a = tmp.path() / "A", later = tmp.path() / "later";
  fs::create_directories(a);
  ASSERT_TRUE(settings::write_sources(dirs, {a.string(), later.string()}));
  sync_watched_folders(dirs, slot);  // before the start: nothing to do
  start();
  EXPECT_EQ(watched(), (std::unordered_set<std::string>{a.string()}));

  fs::create_directories(later);
  sync_watched_folders(dirs, slot);
  EXPECT_EQ(watched(), (std::unordered_set<std::string>{a.string(), later.string()}));

  ASSERT_TRUE(settings::write_sources(dirs, {later.string()}));
  sync_watched_folders(dirs, slot);
  EXPECT_EQ(watched(), (std::unordered_set<std::string>{later.string()}));
  ASSERT_TRUE(util::write_file(a / "removed.mp4", "x"));
  ASSERT_TRUE(util::write_file(later / "new.mp4", "x"));
  stop_and_collect();
  EXPECT_EQ(out.events,
            (std::vector<std::pair<std::string, std::string>>{{"source-changed", json_text(later.string())}}));
}

}  // namespace
}  // namespace tolvane::media::watch
