#include "platform/dirs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "helpers/temp_dir.hpp"

namespace tolvane::platform {
namespace {

TEST(Dirs, FollowXdgVariablesAndFallBackToHome) {
  test::TempDir dir;
  const auto home = dir.path();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(app_data_dir(), home / ".local/share" / kAppIdentifier);
  EXPECT_EQ(local_data_dir(), app_data_dir());
  EXPECT_EQ(log_dir(), home / ".local/state" / kAppIdentifier / "logs");
  EXPECT_EQ(videos_dir(), home);

  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_EQ(app_data_dir(), home / "data" / kAppIdentifier);
  EXPECT_EQ(log_dir(), home / ".local/state" / kAppIdentifier / "logs");

  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "Filme");
  std::ofstream(home / ".config/user-dirs.dirs") << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(videos_dir(), home / "Filme");
}

}  // namespace
}  // namespace tolvane::platform
