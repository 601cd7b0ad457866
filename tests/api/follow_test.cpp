// The library follower of a start without a window: resumed imports and followed folders run
// as the local API's index job, through the real job registry and event bus, with the scan and
// the indexing replaced.
#include "api/follow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/jobs.hpp"
#include "helpers/log_capture.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/events.hpp"
#include "settings/session.hpp"
#include "settings/sources.hpp"

namespace tolvane::api {
namespace {

namespace fs = std::filesystem;
using util::json;

template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class FollowTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  ApiApp app;
  std::mutex mu;
  std::vector<std::string> scanned, indexed;
  util::AsyncMutex gate;  // held by a test: the fake indexing waits for it

  void SetUp() override {
    app.state = std::make_shared<settings::AppState>();
    app.dirs = platform::AppDirs::rooted(tmp.path() / "home");
    auto b = std::make_shared<ApiBackend>();
    b->library.scan_folder = [this](const std::string& folder) -> Result<std::vector<ScanItem>> {
      std::lock_guard l(mu);
      scanned.push_back(folder);
      return std::vector<ScanItem>{};
    };
    b->library.index_folder = [this](std::string folder) -> Task<Result<IndexCounts>> {
      auto g = co_await gate.lock();
      std::lock_guard l(mu);
      indexed.push_back(folder);
      co_return IndexCounts{1, 2};
    };
    app.backend = b;
  }

  fs::path folder(const std::string& name) {
    fs::create_directories(tmp.path() / name);
    return fs::canonical(tmp.path() / name);
  }
  std::vector<std::string> indexed_now() {
    std::lock_guard l(mu);
    return indexed;
  }
  bool idle() { return !running_job_of_kind("index"); }
};

TEST_F(FollowTest, PendingImportsAreResumedAsTheWindowResumesThem) {
  const std::string scan = folder("a-scan").string(), listed = folder("b-listed").string(),
                    in_session = folder("c-session").string(), unlisted = folder("d-unlisted").string(),
                    gone = (tmp.path() / "e-gone").string();
  ASSERT_TRUE(settings::write_sources(app.dirs, {listed}));
  ASSERT_TRUE(settings::write_session(app.dirs, {in_session + "/"}, json::array()));
  settings::set_pending_import(app.dirs, scan, settings::PendingStage::Scan);
  settings::set_pending_import(app.dirs, listed, settings::PendingStage::Index);
  settings::set_pending_import(app.dirs, in_session, settings::PendingStage::Index);
  settings::set_pending_import(app.dirs, unlisted, settings::PendingStage::Index);
  settings::set_pending_import(app.dirs, gone, settings::PendingStage::Scan);

  test::LogCapture log("tolvane_lib::api::library");
  LibraryFollower follower(app, std::chrono::milliseconds(10));
  follower.resume_pending_imports();

  // The folder that is gone from disk comes last; its job fails, the others' run to their end.
  std::optional<Job> failed;
  ASSERT_TRUE(wait_until([&] {
    auto l = lock_jobs();
    for (const auto& [id, j] : l.jobs())
      if (j.state == JobState::Failed) failed = j;
    return failed.has_value();
  }));
  EXPECT_EQ(*failed->error, "Not a folder: " + gone);
  EXPECT_EQ(indexed_now(), (std::vector<std::string>{scan, listed, in_session}));
  EXPECT_EQ(scanned, indexed_now());  // each as a whole import: scan, session file, indexing
  EXPECT_EQ(settings::read_session(app.dirs)->sources, (std::vector<std::string>{in_session + "/", scan, listed}));
  for (const auto& f : {scan, listed, in_session, gone}) EXPECT_EQ(log.count_containing("resuming the import of " + f + ","), 1) << f;
  EXPECT_EQ(log.count_containing("resuming the import of " + unlisted), 0);
  EXPECT_EQ(log.count_containing("cut off while it was scanned"), 2);
}

TEST_F(FollowTest, ChangedFoldersWaitForTheRunningJobAndRunOnceMoreForLateChanges) {
  const std::string lib = folder("lib").string(), other = folder("other").string();
  ASSERT_TRUE(settings::write_sources(app.dirs, {lib}));
  LibraryFollower follower(app, std::chrono::milliseconds(10));
  follower.follow_folder_changes();
  auto changed = [](const std::string& f) { platform::events::emit("source-changed", json(f)); };

  // An import through the local API is running: the folder waits for it.
  const auto before = create_job("index");
  ASSERT_TRUE(std::holds_alternative<JobAccepted>(before));
  changed(lib);
  changed(other);  // not a library folder
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(indexed_now().empty());
  auto held = gate.try_lock();
  finish_job(std::get<JobAccepted>(before).id, JobOutcome::success(json::object()));

  // Changes while the folder is indexed give one more run, however many they are.
  ASSERT_TRUE(wait_until([&] { return !idle(); }));
  for (int i = 0; i < 5; ++i) changed(lib);
  held->release();
  ASSERT_TRUE(wait_until([&] { return indexed_now().size() == 2 && idle(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(indexed_now(), (std::vector<std::string>{lib, lib}));

  // A folder removed from the library while it waited is left alone.
  const auto again = create_job("index");
  changed(lib);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(settings::write_sources(app.dirs, {}));
  finish_job(std::get<JobAccepted>(again).id, JobOutcome::success(json::object()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(idle());
  EXPECT_EQ(indexed_now().size(), 2u);
}

}  // namespace
}  // namespace tolvane::api
