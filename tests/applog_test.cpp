#include "applog.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolvane::applog
