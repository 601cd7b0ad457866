/*
 * Removes folders and files from the library and checks that the `library`, `captions` and `ocr`
 * tables and the stored lists of folders, pending imports and exclusions agree afterwards. The
 * fixture gives each test its own temporary directory and application state; a test fills the
 * tables, runs a removal and counts the rows left with SQL predicates. Failures are provoked from
 * outside, by triggers put straight into the SQLite index file, which make one table refuse
 * updates or deletes until they are dropped. The library table is prepared for vectors of width 4,
 * so the rows written to it must have that width.
 */
#include "library/purge.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>

#include "captions/captions.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/run_task.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "settings/sources.hpp"

namespace tolvane::library {
namespace {

// `root` is passed apart from `path`, so a test can file a video from a sub-folder under its
// parent's root. The vector is a constant because these tests count rows and compare no vectors.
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
  // Members are initialised in the order they are declared, so `tmp` must stand before `dirs`. It
  // is also destroyed last, after `state` has given up its share.
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  std::shared_ptr<settings::AppState> state = std::make_shared<settings::AppState>();
  platform::vecdb::Table table() {
    auto conn = settings::connect_db(dirs, *state).value();
    return index::prepare_library_table(*conn, 4, dirs).value();
  }
  // Each call fetches the table anew through the shared state, so the count reflects what a
  // removal has just written. The overload below opens a table by name and needs it to exist
  // already; for the text tables `text_rows` has to run first.
  std::int64_t rows_of(const std::string& pred) { return table().count_rows(pred).value(); }
  std::int64_t rows_of(const char* name, const std::string& pred) {
    auto conn = settings::connect_db(dirs, *state).value();
    return conn->open_table(name).value().count_rows(pred).value();
  }
  // A text table (`captions` or `ocr`) with a row of each path.
  void text_rows(const char* name, const std::vector<std::pair<std::string, std::string>>& path_and_root) {
    auto conn = settings::connect_db(dirs, *state).value();
    auto t = captions::open_or_create_text_table(*conn, name).value();
    std::vector<captions::FrameText> out;
    for (const auto& [path, root] : path_and_root) out.push_back({path, "n", root, path + ".jpg", 1, 0, "text"});
    // A failed ASSERT leaves only this helper, not the test that called it. The failure is still
    // recorded, but the test body goes on.
    ASSERT_TRUE(captions::write_text_rows(t, out).ok());
  }
  // Makes every `op` (DELETE or UPDATE) of a table's rows fail, as a table that cannot be written
  // does; `undo` lets it be written again.
  void refuse(const char* name, const char* op, bool undo = false) {
    // This is a second connection to the index file. A trigger is stored in the database itself,
    // so it also binds the connection that the removal uses and outlives the close below.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((tmp.path() / "data" / "index" / "index.sqlite").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // The rows of a named table live in an SQL table called `d` plus its catalog id, so the id
    // must be looked up before a trigger can be attached: id 3 would give `d3`.
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT id FROM _catalog WHERE name = ?", -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    const std::string trigger = std::string("refuse_") + name + "_" + op;
    // The trigger's name is made from table and operation, for example `refuse_captions_DELETE`,
    // so an undo must be given the same two arguments. The text given to RAISE is what the tests
    // expect at the end of the reported error.
    const std::string sql = undo ? "DROP TRIGGER " + trigger
                                 : "CREATE TRIGGER " + trigger + " BEFORE " + op + " ON d" +
                                       std::to_string(sqlite3_column_int64(s, 0)) +
                                       " BEGIN SELECT RAISE(ABORT, 'the table cannot be written'); END";
    // The id is read from the statement's current row, so the statement can be finalized only
    // after `sql` has been built.
    sqlite3_finalize(s);
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
};

// A table that cannot be written fails the removal, while the other tables are still cleaned and
// the folder stays listed until a removal finishes; a failed hand-over deletes nothing.
TEST_F(PurgeFixture, ARemovalOverATableThatCannotBeWrittenFailsAndCanBeDoneAgain) {
  auto t = table();
  // Two rows carry the root /m/a, one of them for a file inside /m/a/in. That one would change
  // hands when the sub-folder is listed too.
  std::vector<index::LibraryRow> rows{row("/m/a/1.mp4", "/m/a", 4), row("/m/a/in/2.mp4", "/m/a", 4),
                                      row("/m/b/3.mp4", "/m/b", 4)};
  ASSERT_TRUE(index::flush_library_rows(t, rows, 4).ok());
  for (const char* name : {"captions", "ocr"})
    text_rows(name, {{"/m/a/1.mp4", "/m/a"}, {"/m/a/in/2.mp4", "/m/a"}, {"/m/b/3.mp4", "/m/b"}});
  ASSERT_TRUE(settings::write_sources(dirs, {"/m/a", "/m/b"}).ok());
  const app::CommandContext ctx{state, dirs};
  const auto remove_a = [&] { return test::dispatch_json("remove_source", {{"root", "/m/a"}}, ctx); };

  // The listed sub-folder cannot take over its rows: nothing is deleted anywhere.
  ASSERT_TRUE(settings::write_sources(dirs, {"/m/a", "/m/a/in", "/m/b"}).ok());
  // A hand-over rewrites `source_root` in place, so refusing updates stops it while deletes would
  // still work. Unchanged counts in both tables therefore show that the hand-over comes before any
  // delete.
  refuse("library", "UPDATE");
  auto refused = remove_a();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot hand rows of `library` to /m/a/in: the table cannot be written");
  EXPECT_EQ(rows_of("source_root = '/m/a'"), 2);
  EXPECT_EQ(rows_of("ocr", "source_root = '/m/a'"), 2);
  EXPECT_EQ(settings::read_sources(dirs), (std::vector<std::string>{"/m/a", "/m/a/in", "/m/b"}));
  refuse("library", "UPDATE", true);
  ASSERT_TRUE(settings::write_sources(dirs, {"/m/a", "/m/b"}).ok());

  // `captions` keeps its rows; `library` before it and `ocr` after it are cleaned.
  refuse("captions", "DELETE");
  auto failed = remove_a();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot remove rows from `captions`: the table cannot be written");
  EXPECT_EQ(rows_of("source_root = '/m/a'"), 0);
  EXPECT_EQ(rows_of("ocr", "source_root = '/m/a'"), 0);
  EXPECT_EQ(rows_of("captions", "source_root = '/m/a'"), 2);
  EXPECT_EQ(settings::read_sources(dirs), (std::vector<std::string>{"/m/a", "/m/b"}));

  // The rows left by the failed attempt are now deleted from `captions`, while `library` and `ocr`
  // have none left for /m/a. `frames` counts what remains in the library: the one row of /m/b.
  refuse("captions", "DELETE", true);
  auto done = remove_a();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ((*done)["frames"], 1);
  EXPECT_EQ(rows_of("captions", "source_root = '/m/a'"), 0);
  EXPECT_EQ(settings::read_sources(dirs), (std::vector<std::string>{"/m/b"}));

  // Files: the same, through purge_paths.
  refuse("ocr", "DELETE");
  auto files = purge_paths(dirs, *state, {"/m/b/3.mp4"});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error(), "cannot remove rows from `ocr`: the table cannot be written");
  EXPECT_EQ(rows_of("captions", "path = '/m/b/3.mp4'"), 0);
  EXPECT_EQ(rows_of("ocr", "path = '/m/b/3.mp4'"), 1);
}

// The folder name has an apostrophe, which SQL needs doubled, and it is a plain prefix of its
// sibling Bob's2. The folder is also listed twice, and both entries must go.
TEST_F(PurgeFixture, RemovingAFolderKeepsWhatAnOverlappingFolderStillLists) {
  auto t = table();
  std::vector<index::LibraryRow> rows{row("/m/Bob's/a.mp4", "/m/Bob's", 4), row("/m/Bob's/sub/b.mp4", "/m/Bob's", 4),
                               row("/m/Bob's2/c.mp4", "/m/Bob's2", 4)};
  ASSERT_TRUE(index::flush_library_rows(t, rows, 4).ok());
  ASSERT_TRUE(settings::write_sources(dirs, {"/m/Bob's", "/m/Bob's/sub", "/m/Bob's", "/m/Bob's2"}).ok());
  // The pending import and the excluded path below the folder must disappear with it. The
  // exclusion under Bob's2 only shares the leading characters and must survive.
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
  // All 450 files go in one call and one row is left. A path skipped between two chunks would
  // raise the count above 1.
  auto counts = purge_paths(dirs, *state, paths);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->frames, 1u);
  EXPECT_EQ(counts->videos, 1u);
  // An empty list deletes nothing and still answers the current counts.
  EXPECT_EQ(purge_paths(dirs, *state, {})->frames, 1u);
}

TEST_F(PurgeFixture, LibraryCountsAreNothingWhenEmptyOrBuiltForAnotherModel) {
  const auto model = index::model::ModelApp::rooted(tmp.path(), TOLVANE_TEST_FIXTURES);
  // The outer result must succeed while the optional inside it is empty: having no counts is not
  // an error.
  EXPECT_FALSE(library_counts(dirs, *state, model).value().has_value());
  auto t = table();  // width 4; the fixture model's width is 16
  std::vector<index::LibraryRow> rows{row("/a", "/r", 4)};
  ASSERT_TRUE(index::flush_library_rows(t, rows, 4).ok());
  EXPECT_FALSE(library_counts(dirs, *state, model).value().has_value());
  // Without a loadable model the counts are answered as they are.
  settings::AppState other;
  other.db.set(settings::connect_db(dirs, *state).value());
  // The directory `none` holds no model, so there is no width to compare with the table's 4, and
  // the row is counted.
  auto counts = library_counts(dirs, other, index::model::ModelApp::rooted(tmp.path(), tmp.path() / "none"));
  ASSERT_TRUE(counts.ok());
  ASSERT_TRUE(counts->has_value());
  EXPECT_EQ((*counts)->frames, 1u);
}

}  // namespace
}  // namespace tolvane::library
