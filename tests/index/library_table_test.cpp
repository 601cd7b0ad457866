/*
 * Exercises the table that stores library rows with their vectors: preparing it for one vector
 * width, flushing pending rows into it, and rebuilding it for another width. The table tests open
 * a database in a temporary directory of their own, so no rows pass between them. The width given
 * at preparation, the width given to the flush and the length of each row's vector must agree, and
 * the cases turn on what happens when one differs.
 */
#include "index/library_table.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "settings/sources.hpp"

namespace tolvane::index {
namespace {

namespace vecdb = platform::vecdb;

// The id is derived from the path, so two rows with one path belong to one video and differ only
// in what the caller varies.
LibraryRow row(const std::string& path, double t, std::optional<double> dur, int width) {
  LibraryRow r;
  r.video_id = settings::path_id(path);
  r.path = path;
  r.name = "n";
  r.kind = "clip";
  r.thumb = "/f/x.jpg";
  r.source_root = "/root";
  r.t = t;
  r.dur = dur;
  r.mtime = 5;
  r.vector.assign(static_cast<std::size_t>(width), 0.5f);
  return r;
}

TEST(LibraryTable, PreparedForTheModelWidthAndRebuiltWhenItChanges) {
  test::TempDir tmp;
  auto dirs = platform::AppDirs::rooted(tmp.path());
  auto conn = vecdb::Connection::open(tmp.path() / "db");
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto table = prepare_library_table(**conn, 4, dirs);
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(stored_vector_dim(table->schema().value()), 4);

  // Two moments of one path: two rows but one distinct path. The second has no duration, which
  // must be stored as null rather than as 0.
  std::vector<LibraryRow> pending{row("/root/a.mp4", 1, 10.0, 4), row("/root/a.mp4", 3, std::nullopt, 4)};
  ASSERT_TRUE(flush_library_rows(*table, pending, 4).ok());
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(table->count_rows().value(), 2);
  EXPECT_EQ(table_paths(*table), 1u);
  auto dur = table->query().select({"dur"}).execute().value();
  const auto* col = settings::f64_column(dur[0], "dur");
  ASSERT_NE(col, nullptr);
  EXPECT_TRUE(col->is_valid(0));
  EXPECT_TRUE(col->is_null(1));

  // Same width: kept. Another width: dropped, re-created empty, sources.json emptied.
  ASSERT_TRUE(settings::write_sources(dirs, {"/root"}).ok());
  EXPECT_EQ(prepare_library_table(**conn, 4, dirs)->count_rows().value(), 2);
  auto wider = prepare_library_table(**conn, 8, dirs);
  ASSERT_TRUE(wider.ok());
  EXPECT_EQ(wider->count_rows().value(), 0);
  EXPECT_EQ(stored_vector_dim(wider->schema().value()), 8);
  EXPECT_TRUE(settings::read_sources(dirs).empty());
}

TEST(LibraryTable, RowsOfAnotherWidthAreRefusedAndNothingIsWritten) {
  test::TempDir tmp;
  auto conn = vecdb::Connection::open(tmp.path() / "db");
  auto table = prepare_library_table(**conn, 4, platform::AppDirs::rooted(tmp.path()));
  // The first row fits and the second is one value short. The batch is refused as a whole, and
  // both rows stay in pending, so the caller still holds them.
  std::vector<LibraryRow> pending{row("/a", 0, std::nullopt, 4), row("/b", 0, std::nullopt, 3)};
  auto st = flush_library_rows(*table, pending, 4);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_EQ(table->count_rows().value(), 0);
}

TEST(LibraryTable, StoredVectorDimNeedsAFixedSizeListNamedVector) {
  // Right name with the wrong type, then right type with the wrong name: neither yields a width.
  EXPECT_EQ(stored_vector_dim(vecdb::Schema({vecdb::Field::float64("vector")})), std::nullopt);
  EXPECT_EQ(stored_vector_dim(vecdb::Schema({vecdb::Field::vector("vec", 4)})), std::nullopt);
  EXPECT_EQ(library_counts_json({12, 311}), R"({"videos":12,"frames":311})");
}

}  // namespace
}  // namespace tolvane::index
