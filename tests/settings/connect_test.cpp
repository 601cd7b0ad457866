/*
 * Checks that connect_db keeps one open connection in the AppState it is given and hands that same
 * connection to later callers, also when the first callers arrive on several threads at once.
 * Emptying state.db makes the next call open the folder again, and a failed call leaves the slot
 * null. The library table is looked up separately on an open connection, where having no such
 * table is a successful empty answer, not an error.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "settings/app_state.hpp"
#include "settings/db.hpp"

namespace tolvane::settings {
namespace {

namespace vecdb = platform::vecdb;

TEST(ConnectDb, OpensOnceCachesAndReopensAfterTheSlotIsEmptied) {
  test::TempDir tmp;
  auto dirs = platform::AppDirs::rooted(tmp.path() / "fresh");
  AppState state;
  auto first = connect_db(dirs, state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "fresh" / "data" / kIndexDbFolder));
  auto second = connect_db(dirs, state);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());

  auto none = open_library_table(**first);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A table whose name differs only in case is not the library table.
  ASSERT_TRUE((*first)->create_table("Library", vecdb::Schema({vecdb::Field::utf8("path")})).ok());
  ASSERT_TRUE((*first)->create_table("speech", vecdb::Schema({vecdb::Field::utf8("path")})).ok());
  EXPECT_FALSE(open_library_table(**first)->has_value());
  ASSERT_TRUE((*first)->create_table("library", vecdb::Schema({vecdb::Field::utf8("path")})).ok());
  EXPECT_TRUE(open_library_table(**first)->has_value());

  // The slot is emptied first: while it is filled, a call gets the same connection back, as the
  // second one above did, and the folder would not be opened anew.
  state.db.clear();
  std::filesystem::remove_all(tmp.path() / "fresh" / "data" / kIndexDbFolder);
  auto reopened = connect_db(dirs, state);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_FALSE(open_library_table(**reopened)->has_value());
}

// The start-up commands connect side by side; a second connection could not hold the vector
// cache files and would read all vectors into memory of its own.
TEST(ConnectDb, ConcurrentFirstUsersShareOneConnection) {
  test::TempDir tmp;
  auto dirs = platform::AppDirs::rooted(tmp.path());
  AppState state;
  constexpr int kUsers = 8;
  std::vector<vecdb::Connection*> got(kUsers);
  std::latch go(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i)
    users.emplace_back([&, i] {
      // The latch counts down from 8, so no thread calls connect_db until the eighth has arrived;
      // otherwise an early thread could fill the slot before the rest start.
      go.arrive_and_wait();
      auto c = connect_db(dirs, state);
      got[static_cast<std::size_t>(i)] = c ? c->get() : nullptr;
    });
  for (auto& u : users) u.join();
  ASSERT_NE(got[0], nullptr);
  for (auto* c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(state.db.get().get(), got[0]);
}

TEST(ConnectDb, UnresolvableFolderFailsAndCachesNothing) {
  AppState state;
  auto r = connect_db(platform::AppDirs::unresolvable("no app data folder"), state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no app data folder");
  EXPECT_EQ(state.db.get(), nullptr);
}

}  // namespace
}  // namespace tolvane::settings
