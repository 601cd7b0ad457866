#include "util/applog.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace tolvane::util::applog
