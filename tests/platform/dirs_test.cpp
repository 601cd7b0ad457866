/*
 * Checks where the application's folders are placed and how they are created, using temporary
 * directories in place of a real home. The first test changes environment variables step by step
 * and asks for the paths again after each change, so its order matters. The others root the
 * folders in a directory of their own and look at permission bits and error text.
 */
#include "platform/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // With no user-dirs.dirs under the home yet, the home itself is the answer.
  EXPECT_EQ(videos_dir(), home);

  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_EQ(app_data_dir(), home / "data" / kAppIdentifier);
  // A relative XDG path is not accepted, so the log folder stays at the default below home.
  EXPECT_EQ(log_dir(), home / ".local/state" / kAppIdentifier / "logs");

  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "Filme");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // videos_dir reads it. The $HOME in the value has to be expanded.
  std::ofstream(home / ".config/user-dirs.dirs") << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  EXPECT_EQ(videos_dir(), home / "Filme");
}

TEST(Dirs, DataFoldersAreTheOwnersOnly) {
  test::TempDir dir;
  // With mask 022 a plain mkdir would give 0755, so 0700 can only come from the code under test.
  // The mask belongs to the whole process, hence the restore at the end.
  const ::mode_t old_mask = ::umask(022);
  auto mode = [](const std::filesystem::path& p) {
    struct stat sb {};
    // A failed stat yields 0, which can't be mistaken for 0700.
    return ::stat(p.c_str(), &sb) == 0 ? (sb.st_mode & 0777) : 0u;
  };
  // Made now: 0700 whatever the umask lets through.
  const AppDirs fresh = AppDirs::rooted(dir.path() / "fresh");
  ASSERT_TRUE(fresh.app_data().ok());
  ASSERT_TRUE(fresh.local_data().ok());
  EXPECT_EQ(mode(dir.path() / "fresh" / "data"), 0700u);
  EXPECT_EQ(mode(dir.path() / "fresh" / "local"), 0700u);
  // Made 0755 by an earlier version: narrowed on first use.
  std::filesystem::create_directories(dir.path() / "old" / "data");
  ::chmod((dir.path() / "old" / "data").c_str(), 0755);
  ASSERT_TRUE(AppDirs::rooted(dir.path() / "old").app_data().ok());
  EXPECT_EQ(mode(dir.path() / "old" / "data"), 0700u);
  ::umask(old_mask);
}

TEST(Dirs, AFolderThatCannotBeMadeIsNamed) {
  test::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // One root lies below a regular file and the other is that file, so no directory can be made
  // under either. The error must contain the root's path.
  for (const auto& root : {dir.path() / "file" / "below", dir.path() / "file"}) {
    const auto made = AppDirs::rooted(root).app_data();
    ASSERT_FALSE(made.ok()) << root;
    EXPECT_NE(made.error().find(root.string()), std::string::npos) << made.error();
  }
}

}  // namespace
}  // namespace tolvane::platform
