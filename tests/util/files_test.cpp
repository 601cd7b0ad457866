/*
 * Exercises file writes that go through a temporary, on the real file system inside a folder made
 * per test. Successful writes are checked by reading the target back and looking for a leftover
 * temporary; failed ones must keep the old content and name the path in the error.
 */
#include "util/files.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"

namespace tolvane::util {
namespace {

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto path = dir.path() / "sub" / "settings.json";
  // Nothing in the test creates "sub", so this first write also depends on the parent folder being
  // made.
  ASSERT_TRUE(write_file_atomic(path, "first").ok());
  ASSERT_TRUE(write_file_atomic(path, "second").ok());
  EXPECT_EQ(read_file(path).value(), "second");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  const auto custom_tmp = dir.path() / "sub" / "settings.json.tmp2";
  ASSERT_TRUE(write_file_atomic(path, "third", custom_tmp).ok());
  EXPECT_EQ(read_file(path).value(), "third");
  EXPECT_FALSE(fs::exists(custom_tmp));
}

TEST(Files, FailuresNameThePathAndKeepTheOldFile) {
  test::TempDir dir;
  const auto path = dir.path() / "keep.json";
  ASSERT_TRUE(write_file_atomic(path, "old").ok());
  // A temporary that cannot be created (its folder is missing) fails without touching the file.
  auto st = write_file_atomic(path, "new", dir.path() / "missing" / "x.tmp");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("x.tmp"), std::string::npos);
  EXPECT_EQ(read_file(path).value(), "old");

  auto missing = read_file(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::util
