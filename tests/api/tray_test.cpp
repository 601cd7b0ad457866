/*
 * Checks adding a folder from the tray, with a picker and a job starter supplied by the test, and
 * setting a status where no status item exists. add_folder turns the asynchronous call into a
 * blocking one, so a test can look at the recorded starts and the captured log right after it.
 */
#include "api/tray.hpp"

#include <gtest/gtest.h>

#include <future>

#include "helpers/log_capture.hpp"

namespace tolvane::api {
namespace {

// Runs tray_add_folder on the shared runtime and waits for its end.
void add_folder(std::optional<std::string> picked, IndexJobStarter starter) {
  std::promise<void> done;
  platform::runtime::spawn_task([&]() -> platform::runtime::Task<void> {
    std::function<std::optional<std::string>()> pick = [picked] { return picked; };
    IndexJobStarter start = starter;
    co_await tray_add_folder(std::move(pick), std::move(start));
    done.set_value();
  });
  // The wait also keeps done, picked and starter alive while the coroutine uses them by reference.
  done.get_future().get();
}

TEST(TrayAddFolder, CancelStartsNothingAndRefusalIsLogged) {
  test::LogCapture log("tolvane_lib::api::tray");
  std::vector<std::string> started;
  bool busy = false;
  IndexJobStarter starter = [&](const std::string& folder) -> IndexJobStart {
    // Recorded before the busy check, so the refused second folder is in the list too.
    started.push_back(folder);
    if (busy) return {true, "j-running"};
    busy = true;
    return {false, "j-new"};
  };
  add_folder(std::nullopt, starter);
  EXPECT_TRUE(started.empty());
  add_folder("/media/a", starter);
  add_folder("/media/b", starter);
  EXPECT_EQ(started, (std::vector<std::string>{"/media/a", "/media/b"}));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.count_containing("info indexing already running: j-running"), 1);
}

TEST(TrayStatus, WithoutStatusItemNothingHappens) {
  ASSERT_FALSE(lock_tray().slot().item_id);
  set_tray_status("Indexing 1/2");  // window mode: no GUI work is queued, nothing fails
  set_tray_status("");
}

}  // namespace
}  // namespace tolvane::api
