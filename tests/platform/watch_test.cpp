/*
 * Drives a directory watcher with real file operations in a temporary folder and checks what it
 * reports. The watcher hands its notifications to a Collector, which keeps them all under a mutex
 * while the test thread waits for a path to turn up. Each Collector is declared before its watcher
 * and so outlives it, which the handler needs. Where a test checks that something is absent or
 * already handled, it first waits for a later event, or for the watcher's end.
 */
#include "platform/watch.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/applog.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Collects notifications; waits (bounded, generously) for a path to be reported.
class Collector {
 public:
  DirWatcher::Handler handler() {
    // Captures this, so the Collector must stay in place for as long as the watcher can call the
    // handler.
    return [this](FsNotification n) {
      std::lock_guard l(mu_);
      notes_.push_back(std::move(n));
      cv_.notify_all();
    };
  }
  bool wait_for(const fs::path& p, std::optional<FsEventKind> kind = std::nullopt) {
    std::unique_lock l(mu_);
    // Searches everything collected so far, so an event that came before the call counts too. The
    // flip side is that an old report of the same path also satisfies it; pass a kind to tell them
    // apart.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return seen_locked(p, kind); });
  }
  bool seen(const fs::path& p) {
    std::lock_guard l(mu_);
    return seen_locked(p, std::nullopt);
  }

 private:
  // The caller holds mu_, which is not recursive, so this must not lock it again. Notifications
  // that carry no event are skipped.
  bool seen_locked(const fs::path& p, std::optional<FsEventKind> kind) {
    for (const auto& n : notes_) {
      if (!n.event || (kind && n.event->kind != *kind)) continue;
      for (const auto& q : n.event->paths)
        if (q == p) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FsNotification> notes_;
};

TEST(DirWatcher, FilesAndNewSubfolders) {
  TempDir tmp;
  const fs::path root = tmp.path() / "lib";
  fs::create_directories(root / "old");
  Collector c;
  auto w = DirWatcher::create(c.handler());
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE((*w)->watch_recursive(root));
  // One watch per folder: the root and "old".
  EXPECT_EQ((*w)->watch_count(), 2u);

  ASSERT_TRUE(util::write_file(root / "old" / "a.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "old" / "a.mp4", FsEventKind::Create));
  // A file written right after its folders were made is seen, whether its own event or the
  // scan of the new folder reports it.
  fs::create_directories(root / "new" / "deeper");
  ASSERT_TRUE(util::write_file(root / "new" / "deeper" / "b.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "new" / "deeper" / "b.mp4"));
  ASSERT_TRUE(util::write_file(root / "new" / "deeper" / "c.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "new" / "deeper" / "c.mp4", FsEventKind::Create));

  // A move inside the tree is reported as Rename under both the old and the new path.
  fs::rename(root / "old" / "a.mp4", root / "new" / "a2.mp4");
  EXPECT_TRUE(c.wait_for(root / "old" / "a.mp4", FsEventKind::Rename));
  EXPECT_TRUE(c.wait_for(root / "new" / "a2.mp4", FsEventKind::Rename));
  fs::remove(root / "new" / "a2.mp4");
  EXPECT_TRUE(c.wait_for(root / "new" / "a2.mp4", FsEventKind::Remove));

  // A folder moved in from outside is watched, and what it holds is reported.
  fs::create_directories(tmp.path() / "outside" / "inner");
  ASSERT_TRUE(util::write_file(tmp.path() / "outside" / "inner" / "d.mp4", "x"));
  // d.mp4 was written before the move, where nothing was watched, so its Create can only come from
  // a look into the folder that arrived.
  fs::rename(tmp.path() / "outside", root / "moved");
  EXPECT_TRUE(c.wait_for(root / "moved" / "inner" / "d.mp4", FsEventKind::Create));
  ASSERT_TRUE(util::write_file(root / "moved" / "inner" / "e.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "moved" / "inner" / "e.mp4", FsEventKind::Create));

  // Deleted subfolders give their watches back.
  fs::remove_all(root / "new");
  fs::remove_all(root / "moved");
  // Written after the removals, so once it is reported their events have been handled too and the
  // count can be read: the root and "old" remain.
  ASSERT_TRUE(util::write_file(root / "marker.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "marker.mp4"));
  EXPECT_EQ((*w)->watch_count(), 2u);
}

TEST(DirWatcher, RootDeletedOrMovedAndRecreated) {
  TempDir tmp;
  const fs::path root = tmp.path() / "a" / "lib";
  fs::create_directories(root / "sub");
  Collector c;
  auto w = DirWatcher::create(c.handler());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch_recursive(root));

  fs::remove_all(tmp.path() / "a");  // the root and its parent go
  fs::create_directories(root / "sub");
  ASSERT_TRUE(util::write_file(root / "sub" / "x.mp4", "x"));
  // Any kind will do here, as the file may be found while the new root is picked up; the Create
  // for y.mp4 then shows that the new folder is really watched.
  EXPECT_TRUE(c.wait_for(root / "sub" / "x.mp4"));
  ASSERT_TRUE(util::write_file(root / "sub" / "y.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "sub" / "y.mp4", FsEventKind::Create));

  // An inotify watch follows the folder, not its name. If the old one were kept, stale.mp4 would
  // be reported under the root's path, though it lies in lib.old.
  fs::rename(root, tmp.path() / "a" / "lib.old");
  fs::create_directories(root);
  ASSERT_TRUE(util::write_file(tmp.path() / "a" / "lib.old" / "stale.mp4", "x"));
  ASSERT_TRUE(util::write_file(root / "z.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "z.mp4"));
  ASSERT_TRUE(util::write_file(root / "z2.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "z2.mp4", FsEventKind::Create));
  // stale.mp4 was written before z2.mp4, which has been seen, so a report of it would be here by
  // now.
  EXPECT_FALSE(c.seen(root / "stale.mp4"));
  EXPECT_FALSE(c.seen(tmp.path() / "a" / "lib.old" / "stale.mp4"));
}

TEST(DirWatcher, WatchLimitKeepsWhatFits) {
  TempDir tmp;
  const fs::path root = tmp.path() / "lib";
  for (const char* s : {"s1", "s2", "s3"}) fs::create_directories(root / s);
  fs::create_directories(tmp.path() / "other");
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  util::applog::logger("tolvane_lib::watch")->sinks().push_back(log);
  Collector c;
  // The root and its three subfolders need four watches and two are allowed. The call still
  // succeeds with what fits, and logs once rather than for each folder left out.
  auto w = DirWatcher::create(c.handler(), DirWatcher::Options{2});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch_recursive(root));
  EXPECT_EQ((*w)->watch_count(), 2u);
  util::applog::logger("tolvane_lib::watch")->sinks().pop_back();
  const auto logged = log->last_raw();
  ASSERT_EQ(logged.size(), 1u);
  const auto msg = logged[0].payload;
  EXPECT_NE(std::string(msg.begin(), msg.end()).find("inotify watch limit reached: 2 folder(s)"), std::string::npos);
  // No watch is left for even the top folder, so this call fails as a whole.
  EXPECT_FALSE((*w)->watch_recursive(tmp.path() / "other"));
  ASSERT_TRUE(util::write_file(root / "a.mp4", "x"));
  EXPECT_TRUE(c.wait_for(root / "a.mp4"));
  // Once a folder goes, its watch serves the next.
  ASSERT_TRUE((*w)->unwatch(root));
  EXPECT_EQ((*w)->watch_count(), 0u);
  EXPECT_TRUE((*w)->watch_recursive(tmp.path() / "other"));
}

TEST(DirWatcher, UnwatchStopsEventsAndDropDeliversQueued) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  Collector c;
  {
    auto w = DirWatcher::create(c.handler());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->watch_recursive(a));
    ASSERT_TRUE((*w)->watch_recursive(b));
    ASSERT_TRUE((*w)->unwatch(a));
    EXPECT_FALSE((*w)->unwatch(a));
    ASSERT_TRUE(util::write_file(a / "gone.mp4", "x"));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(util::write_file(b / ("f" + std::to_string(i) + ".mp4"), "x"));
    // Dropping the watcher right away still delivers everything already queued.
  }
  // Uses seen() rather than wait_for(): the watcher is gone, so nothing more can arrive and all 50
  // files must be there already.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(c.seen(b / ("f" + std::to_string(i) + ".mp4"))) << i;
  EXPECT_FALSE(c.seen(a / "gone.mp4"));
}

}  // namespace
}  // namespace tolvane::platform
