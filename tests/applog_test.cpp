#include "applog.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"

namespace tolvane::applog {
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

// Sets up the process-wide sinks, so it needs a process of its own (as CTest runs each test).
TEST(Applog, FileIsNamedAfterTheProduct) {
  test::TempDir dir;
  init(dir.path(), false);
  logger("tolvane_lib::applog")->warn("written");
  flush();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "Tolvane"));
}

}  // namespace
}  // namespace tolvane::applog
