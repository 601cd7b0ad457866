/*
 * Stores five small rows in a new temporary library before each test and reads them back by path,
 * as a map for many paths and as JSON text for one. The rows are chosen so that quoting, letter
 * case, duplicates and time order show in the answers.
 */
#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "index/library_table.hpp"
#include "search/search.hpp"

namespace tolvane::index {
namespace {

LibraryRow frame(const std::string& path, double t, const std::string& kind = "clip") {
  LibraryRow r;
  r.video_id = settings::path_id(path);
  r.path = path;
  r.name = "n";
  r.kind = kind;
  r.thumb = path + "@" + std::to_string(static_cast<int>(t));
  r.source_root = "/r";
  r.t = t;
  // Two values, to match the width 2 that SetUp passes to the table and to the flush.
  r.vector = {1, 0};
  return r;
}

struct FramesFixture : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  settings::AppState state;
  void SetUp() override {
    auto conn = settings::connect_db(dirs, state).value();
    auto table = prepare_library_table(*conn, 2, dirs).value();
    std::vector<LibraryRow> rows{frame("/r/O'Hara.mp4", 9), frame("/r/O'Hara.mp4", 1), frame("/r/O'Hara.mp4", 1),
                                 frame("/r/b.jpg", 0, "image"), frame("/r/B.jpg", 0, "image")};
    ASSERT_TRUE(flush_library_rows(table, rows, 2).ok());
  }
};

TEST_F(FramesFixture, FramesOfPathsReadsEachListedFileOnceWithItsKind) {
  auto conn = settings::connect_db(dirs, state).value();
  // A path listed twice adds its frames once and a path without rows gets no entry, so four paths
  // give two entries.
  auto m = frames_of_paths(*conn, {"/r/O'Hara.mp4", "/r/b.jpg", "/r/b.jpg", "/r/missing.mp4"});
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("/r/O'Hara.mp4").frames.size(), 3u);
  EXPECT_EQ(m->at("/r/b.jpg").kind, "image");
  EXPECT_EQ(m->at("/r/b.jpg").frames.size(), 1u);

  // 201 paths take two queries and still find the file in the second chunk.
  std::vector<std::string> many(200, "/r/none");
  many.push_back("/r/b.jpg");
  EXPECT_EQ(frames_of_paths(*conn, many)->count("/r/b.jpg"), 1u);
}

TEST_F(FramesFixture, GetFramesAnswersOneFileInTimeOrder) {
  // Stored as 9, 1, 1 and answered as 1, 1, 9: sorted by time, with equal frames kept.
  EXPECT_EQ(search::get_frames(dirs, state, "/r/O'Hara.mp4").value(),
            R"([{"t":1.0,"thumb":"/r/O'Hara.mp4@1"},{"t":1.0,"thumb":"/r/O'Hara.mp4@1"},{"t":9.0,"thumb":"/r/O'Hara.mp4@9"}])");
  // Differs in case from both b.jpg and B.jpg, so it matches neither; no match is an empty list,
  // not an error.
  EXPECT_EQ(search::get_frames(dirs, state, "/r/B.JPG").value(), "[]");
  settings::AppState fresh;
  EXPECT_EQ(search::get_frames(platform::AppDirs::rooted(tmp.path() / "other"), fresh, "/r/b.jpg").value(), "[]");
}

}  // namespace
}  // namespace tolvane::index
