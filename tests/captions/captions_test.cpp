/*
 * Tests how caption and OCR rows are read from the vector database into a cache held in AppState.
 * A test opens the database, writes a small table of path, name, text and time, and queries it.
 * The first query fills the cache, even with an empty list, so a table made later shows up only
 * after the cache is cleared.
 */
#include "captions/captions.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "ocr/ocr.hpp"

namespace tolvane::captions {
namespace {

namespace vecdb = platform::vecdb;

TEST(TextRows, ReadOnceCachedUntilClearedAndAbsentTablesReadEmpty) {
  test::TempDir tmp;
  auto dirs = platform::AppDirs::rooted(tmp.path());
  settings::AppState state;
  // The table does not exist yet: that is a success with no rows, and this empty list is what gets
  // cached.
  auto none = query_caption_rows(dirs, state);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE((*none)->empty());

  auto conn = settings::connect_db(dirs, state).value();
  vecdb::Schema schema({vecdb::Field::utf8("path"), vecdb::Field::utf8("name"), vecdb::Field::utf8("text"),
                        vecdb::Field::float64("t")});
  vecdb::Utf8Array path, name, text;
  vecdb::Float64Array t;
  for (auto [p, x, tt] : {std::tuple{"/a.mp4", "A Dog, Running!", 1.5}, std::tuple{"/a.mp4", "", 2.0}}) {
    path.push(p);
    name.push("a");
    text.push(x);
    t.push(tt);
  }
  // The arrays must follow the field order of the schema.
  auto batch = vecdb::RecordBatch::make(schema, {path, name, text, t}).value();
  ASSERT_TRUE(conn->create_table("captions", schema, batch).ok());
  ASSERT_TRUE(conn->create_table("ocr", schema, batch).ok());

  // Still the cached empty list until a writer empties the cache.
  EXPECT_TRUE(query_caption_rows(dirs, state).value()->empty());
  clear_caption_rows_cache(state);
  auto rows = query_caption_rows(dirs, state).value();
  ASSERT_EQ(rows->size(), 1u);  // the empty text is skipped
  // The normal form is lower-case and without punctuation.
  EXPECT_EQ((*rows)[0].text_norm(), "a dog running");
  EXPECT_EQ((*rows)[0].t, 1.5);
  // The OCR rows were not queried before, so there is no stale list to clear here.
  EXPECT_EQ(ocr::query_ocr_rows(dirs, state).value()->size(), 1u);
}

TEST(TextRows, RowsOfAFileShareItsPathAndName) {
  test::TempDir tmp;
  auto dirs = platform::AppDirs::rooted(tmp.path());
  settings::AppState state;
  auto conn = settings::connect_db(dirs, state).value();
  vecdb::Schema schema({vecdb::Field::utf8("path"), vecdb::Field::utf8("name"), vecdb::Field::utf8("text"),
                        vecdb::Field::float64("t")});
  vecdb::Utf8Array path, name, text;
  vecdb::Float64Array t;
  const std::string long_dir = "/media/a folder with a long name/";
  for (auto [p, x, tt] : {std::tuple{"a.mp4", "a dog running", 1.0}, std::tuple{"b.mp4", "Snow!", 2.0},
                          std::tuple{"a.mp4", "a cat", 3.0}}) {
    path.push(long_dir + p);
    name.push(p);
    text.push(x);
    t.push(tt);
  }
  ASSERT_TRUE(conn->create_table("captions", schema, vecdb::RecordBatch::make(schema, {path, name, text, t}).value()).ok());
  auto rows = query_caption_rows(dirs, state).value();
  ASSERT_EQ(rows->size(), 3u);
  const auto &a = (*rows)[0], &b = (*rows)[1], &a2 = (*rows)[2];
  EXPECT_EQ(a.path(), long_dir + "a.mp4");
  EXPECT_EQ(a2.name(), "a.mp4");
  EXPECT_EQ(b.path(), long_dir + "b.mp4");
  // The two rows of a.mp4 share one block although a row of b.mp4 lies between them, so sharing
  // does not depend on rows being neighbours.
  EXPECT_TRUE(a.file.same_block(a2.file));
  EXPECT_FALSE(a.file.same_block(b.file));
  // A text already in normal form is kept once.
  EXPECT_TRUE(a.texts.norm_is_text());
  EXPECT_FALSE(b.texts.norm_is_text());
  EXPECT_EQ(b.text(), "Snow!");
  EXPECT_EQ(b.text_norm(), "snow");
  EXPECT_EQ(a2.t, 3.0);
}

}  // namespace
}  // namespace tolvane::captions
