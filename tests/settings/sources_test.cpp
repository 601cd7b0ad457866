/*
 * Checks three small JSON stores, the source list, the pending-import marks and the excluded
 * paths, against real files in a temporary directory. Each test calls the public functions and
 * then compares the exact text on disk, so a change in layout, order or escaping fails just as a
 * lost entry does. The fixture is built anew for every test, which is why the tests can begin with
 * files that do not exist yet.
 */
#include "settings/sources.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::settings {
namespace {

namespace fs = std::filesystem;

struct SourcesFixture : ::testing::Test {
  test::TempDir tmp;
  // Declared after tmp because members are initialised in order and these directories are rooted
  // in its path.
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  fs::path file(const char* name) { return *dirs.app_data() / name; }
  // A failed read gives a marker that is no JSON, so the comparison fails with a readable value.
  std::string read(const char* name) { return util::read_file(file(name)).value_or(std::string("<missing>")); }
};

TEST_F(SourcesFixture, SourcesRoundTripInOrderWithExactFileText) {
  EXPECT_TRUE(read_sources(dirs).empty());
  ASSERT_TRUE(write_sources(dirs, {}).ok());
  EXPECT_EQ(read("sources.json"), "[]");
  // The repeated path is deliberate: unlike the excluded set, this list keeps duplicates and their
  // order.
  ASSERT_TRUE(write_sources(dirs, {"/m/b \"q\"", "/m/a\\x", "/m/b \"q\""}).ok());
  EXPECT_EQ(read("sources.json"), "[\n  \"/m/b \\\"q\\\"\",\n  \"/m/a\\\\x\",\n  \"/m/b \\\"q\\\"\"\n]");
  EXPECT_EQ(read_sources(dirs), (std::vector<std::string>{"/m/b \"q\"", "/m/a\\x", "/m/b \"q\""}));

  // Numbers in the array, a string without an array, and text after the closing bracket: each
  // discards the whole list.
  for (const char* bad : {"[1, 2]", "\"/m\"", "[\"/m\"] x"}) {
    ASSERT_TRUE(util::write_file(file("sources.json"), bad).ok());
    EXPECT_TRUE(read_sources(dirs).empty()) << bad;
    EXPECT_FALSE(fs::exists(file("sources.json"))) << "damaged file must be set aside: " << bad;
  }
}

TEST_F(SourcesFixture, PendingImportsMarksOnlyRewriteOnChange) {
  EXPECT_EQ(pending_imports_command(dirs), "[]");
  clear_pending_import(dirs, "/none");
  EXPECT_FALSE(fs::exists(file("pending_imports.json")));

  set_pending_import(dirs, "/z", PendingStage::Scan);
  set_pending_import(dirs, "/a", PendingStage::Index);
  // /z moves from scan to index in place, and the file is sorted by root although /z was set
  // first.
  set_pending_import(dirs, "/z", PendingStage::Index);
  EXPECT_EQ(read("pending_imports.json"), "{\n  \"/a\": \"index\",\n  \"/z\": \"index\"\n}");
  EXPECT_EQ(pending_imports_command(dirs), R"([{"root":"/a","stage":"index"},{"root":"/z","stage":"index"}])");

  // Same stage again: the file is not rewritten (a marker in it survives).
  ASSERT_TRUE(util::write_file(file("pending_imports.json"), "{\"/a\": \"index\", \"/z\": \"index\"}").ok());
  set_pending_import(dirs, "/a", PendingStage::Index);
  EXPECT_EQ(read("pending_imports.json"), "{\"/a\": \"index\", \"/z\": \"index\"}");

  clear_pending_import(dirs, "/a");
  clear_pending_import(dirs, "/z");
  EXPECT_EQ(read("pending_imports.json"), "{}");

  // For a repeated key the later value wins; the unknown stage below leaves no mark at all.
  ASSERT_TRUE(util::write_file(file("pending_imports.json"), R"({"/a": "scan", "/a": "index"})").ok());
  EXPECT_EQ(load_pending_imports(dirs).at("/a"), PendingStage::Index);
  ASSERT_TRUE(util::write_file(file("pending_imports.json"), R"({"/a": "done"})").ok());
  EXPECT_TRUE(load_pending_imports(dirs).empty());
}

TEST_F(SourcesFixture, ConcurrentReadModifyWritesLoseNoEntry) {
  // 8 threads with 25 distinct paths each must leave 200 entries; an unlocked read-modify-write
  // would overwrite some of them.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string f = "/t" + std::to_string(t) + "/" + std::to_string(i);
        set_pending_import(dirs, f, PendingStage::Scan);
        update_excluded(dirs, [&](ExcludedPaths& p) { p.insert(f); });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_pending_imports(dirs).size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(load_excluded(dirs).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(SourcesFixture, ExcludedIsACompactSetAndDuplicatesCollapse) {
  ASSERT_TRUE(util::write_file(file("excluded.json"), R"(["/a.mp4","/a.mp4","/b.mp4"])").ok());
  EXPECT_EQ(load_excluded(dirs), (ExcludedPaths{"/a.mp4", "/b.mp4"}));
  update_excluded(dirs, [](ExcludedPaths& p) { p.erase("/b.mp4"); });
  EXPECT_EQ(read("excluded.json"), R"(["/a.mp4"])");
}

}  // namespace
}  // namespace tolvane::settings
