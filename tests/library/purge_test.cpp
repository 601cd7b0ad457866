#include "library/purge.hpp"

#include <gtest/gtest.h>

#include <future>

#include "helpers/run_task.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "settings/sources.hpp"

namespace tolvane::library {
namespace {

index::LibraryRow row(const std::string& path, const std::string& root, int width) {
  index::LibraryRow r;
  r.video_id = settings::path_id(path);
  r.path = path;
  r.name = "n";
  r.kind = "clip";
  r.thumb = "t";
  r.source_root = root;
  r.vector.assign(static_cast<std::size_t>(width), 0.25f);
  return r;
}

struct PurgeFixture : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  std::shared_ptr<settings::AppState> state = std::make_shared<settings::AppState>();
  platform::vecdb::Table table() {
    auto conn = settings::connect_db(dirs, *state).value();
    return index::prepare_library_table(*conn, 4, dirs).value();
  }
  std::int64_t rows_of(const std::string& pred) { return table().count_rows(pred).value(); }
};

TEST_F(PurgeFixture, RemovingAFolderKeepsWhatAnOverlappingFolderStillLists) {
  auto t = table();
  std::vector<index::LibraryRow> rows{row("/m/Bob's/a.mp4", "/m/Bob's", 4), row("/m/Bob's/sub/b.mp4", "/m/Bob's", 4),
                               row("/m/Bob's2/c.mp4", "/m/Bob's2", 4)};
  ASSERT_TRUE(index::flush_library_rows(t, rows, 4).ok());
  ASSERT_TRUE(settings::write_sources(dirs, {"/m/Bob's", "/m/Bob's/sub", "/m/Bob's", "/m/Bob's2"}).ok());
  settings::set_pending_import(dirs, "/m/Bob's", settings::PendingStage::Index);
  settings::update_excluded(dirs, [](settings::ExcludedPaths& p) {
    p.insert("/m/Bob's/x/y/z.mp4");
    p.insert("/m/Bob's2/keep.mp4");
  });

  auto counts = test::run_task(purge_source(dirs, "/m/Bob's", state));
  ASSERT_TRUE(counts.ok()) << counts.error();
  // a.mp4 is gone; b.mp4 now belongs to the still listed /m/Bob's/sub; the sibling Bob's2 stays.
  EXPECT_EQ(counts->frames, 2u);
  EXPECT_EQ(rows_of("path = '/m/Bob''s/a.mp4'"), 0);
  EXPECT_EQ(rows_of("source_root = '/m/Bob''s/sub'"), 1);
  EXPECT_EQ(settings::read_sources(dirs), (std::vector<std::string>{"/m/Bob's/sub", "/m/Bob's2"}));
  EXPECT_TRUE(settings::load_pending_imports(dirs).empty());
  EXPECT_EQ(settings::load_excluded(dirs), (settings::ExcludedPaths{"/m/Bob's2/keep.mp4"}));
  EXPECT_FALSE(state->index_lock.is_locked());
}

TEST_F(PurgeFixture, PurgePathsDeletesInChunksAndAnswersTheCounts) {
  auto t = table();
  std::vector<index::LibraryRow> rows;
  std::vector<std::string> paths;
  for (int i = 0; i < 450; ++i) {
    paths.push_back("/r/f" + std::to_string(i) + ".mp4");
    rows.push_back(row(paths.back(), "/r", 4));
  }
  rows.push_back(row("/r/keep.mp4", "/r", 4));
  ASSERT_TRUE(index::flush_library_rows(t, rows, 4).ok());
  auto counts = purge_paths(dirs, *state, paths);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->frames, 1u);
  EXPECT_EQ(counts->videos, 1u);
  EXPECT_EQ(purge_paths(dirs, *state, {})->frames, 1u);
}

TEST_F(PurgeFixture, LibraryCountsAreNothingWhenEmptyOrBuiltForAnotherModel) {
  const auto model = index::model::ModelApp::rooted(tmp.path(), TOLVANE_TEST_FIXTURES);
  EXPECT_FALSE(library_counts(dirs, *state, model).value().has_value());
  auto t = table();  // width 4; the fixture model's width is 16
  std::vector<index::LibraryRow> rows{row("/a", "/r", 4)};
  ASSERT_TRUE(index::flush_library_rows(t, rows, 4).ok());
  EXPECT_FALSE(library_counts(dirs, *state, model).value().has_value());
  // Without a loadable model the counts are answered as they are.
  settings::AppState other;
  other.db.set(settings::connect_db(dirs, *state).value());
  auto counts = library_counts(dirs, other, index::model::ModelApp::rooted(tmp.path(), tmp.path() / "none"));
  ASSERT_TRUE(counts.ok());
  ASSERT_TRUE(counts->has_value());
  EXPECT_EQ((*counts)->frames, 1u);
}

}  // namespace
}  // namespace tolvane::library
