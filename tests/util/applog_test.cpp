#include "util/applog.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "util/files.hpp"
#include "util/log_targets.hpp"

namespace tolvane::util::applog {
namespace {

TEST(Applog, OwnTargetsAndFrontendFromInfoOthersFromWarn) {
  using spdlog::level::info;
  using spdlog::level::warn;
  EXPECT_EQ(level_for_target("tolvane_lib"), info);
  EXPECT_EQ(level_for_target("tolvane_lib::index::faces"), info);
  EXPECT_EQ(level_for_target("frontend"), info);
  EXPECT_EQ(level_for_target("tolvane_library"), warn);
  EXPECT_EQ(level_for_target("hyper::client"), warn);
  EXPECT_EQ(level_for_target("frontend::x"), warn);
}

// A target that missed the application's prefix would drop its Info lines; two alike would mix
// two modules' lines.
TEST(Applog, EveryTargetOfTheTableLogsFromInfoAndIsItsOwn) {
  std::set<std::string_view> seen;
  for (const char* target : log_target::kAll) {
    EXPECT_EQ(level_for_target(target), spdlog::level::info) << target;
    EXPECT_TRUE(seen.insert(target).second) << target << " is listed twice";
  }
}

// An Info line reaches the file without a warning after it and without an explicit flush.
TEST(Applog, InfoLinesReachTheFileWithinTheFlushInterval) {
  test::TempDir tmp;
  init(tmp.path(), false);
  logger("tolvane_lib::applog_test")->info("index done in 24.3s");
  const auto file = tmp.path() / kLogFileName;
  const auto limit = std::chrono::steady_clock::now() + 20 * kFlushInterval;
  std::string text;
  while (std::chrono::steady_clock::now() < limit) {
    auto r = util::read_file(file);
    if (r.ok()) text = r.value();
    if (text.find("index done in 24.3s") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(text.find("[tolvane_lib::applog_test][info] index done in 24.3s"), std::string::npos) << text;
}

// Sets up the process-wide sinks, so it needs a process of its own (as CTest runs each test).
TEST(Applog, FileIsNamedAfterTheProduct) {
  test::TempDir dir;
  init(dir.path(), false);
  logger("tolvane_lib::applog")->warn("written");
  flush();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "Tolvane"));
}

// A sink whose flush waits until it is released, as a file on a stalled disk does.
class StalledSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void wait_until_flushing() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return flushing_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {}
  void flush_() override {
    std::unique_lock lock(mu_);
    flushing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool flushing_ = false;
  bool released_ = false;
};

// While one logger's sink is being flushed, other targets still get their loggers and write.
TEST(Applog, AStalledFlushHoldsUpNoOtherLogCall) {
  auto stalled = std::make_shared<StalledSink>();
  logger("tolvane_lib::applog_test::stalled")->sinks().push_back(stalled);
  std::thread flusher([] { flush(); });
  stalled->wait_until_flushing();
  auto other = std::async(std::launch::async, [] { logger("tolvane_lib::applog_test::other")->warn("not held up"); });
  // A generous bound on what takes microseconds: it only ends the test should the call hang.
  const bool written = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stalled->release();
  flusher.join();
  other.wait();
  EXPECT_TRUE(written) << "a log call waited for another target's flush";
}

std::filesystem::path g_exit_log;

std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto comm = util::read_file(task.path() / "comm");
    if (comm && *comm == std::string(name) + "\n") ++n;
  }
  return n;
}

// Registered before init(), so it runs after the log's own step at exit.
void after_the_log_stopped() {
  if (threads_named("tolvane-log") != 0) {
    std::fputs("the flusher still runs while the process exits\n", stderr);
    _exit(3);
  }
  logger("tolvane_lib::applog_test")->warn("written during exit");
  auto text = util::read_file(g_exit_log / kLogFileName);
  std::error_code ec;
  std::filesystem::remove_all(g_exit_log, ec);
  if (!text || text->find("[info] before exit") == std::string::npos ||
      text->find("[warning] written during exit") == std::string::npos) {
    std::fputs(("lines missing from the log: " + text.value_or("(no file)") + "\n").c_str(), stderr);
    _exit(4);
  }
}

[[noreturn]] void log_then_exit() {
  std::string folder = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  if (!::mkdtemp(folder.data())) _exit(2);
  g_exit_log = folder;
  std::atexit(after_the_log_stopped);
  init(g_exit_log, false);
  logger("tolvane_lib::applog_test")->info("before exit");
  std::exit(0);
}

// exit() destroys the process's statics while other threads may still log: the flusher has
// ended by then (its last flush writes the Info line), and a line logged later is still written.
TEST(ApplogDeathTest, ExitStopsTheFlusherAndLaterLinesAreStillWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(log_then_exit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::util::applog
