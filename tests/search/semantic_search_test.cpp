/*
 * Checks semantic search from end to end with a real embedder and an on-disk table. Rows are
 * filled with the vectors of words instead of images, so a query for the same word must score
 * about 1. The tests also pin the two errors that ask for indexing, and that a changed model is
 * not answered from an old query vector. Model and query vectors are kept in the fixture's state,
 * so the order of calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "index/embedder.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "settings/db.hpp"
#include "index/library_table.hpp"
#include "search/search.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::search {
namespace {

namespace fs = std::filesystem;

// The data and the model folder share one temporary root, which is why a model installed there can
// replace the fixture's. The folder is declared first because the members after it are built from
// its path.
struct SemanticFixture : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  index::model::ModelApp model = index::model::ModelApp::rooted(tmp.path(), TOLVANE_TEST_FIXTURES);
  settings::AppState state;

  // Uses the same state slot as the search, so the stored rows and the query come from one model.
  std::vector<float> text_vector(const char* text) {
    auto e = index::model::load_embedder(model, index::model::embedder_slot(state)).value();
    return index::embedder::embed_text(*e, text).value();
  }
  // Writes a single frame. No media file has to exist, since the search reads only the row.
  void add(platform::vecdb::Table& t, const std::string& path, double time, std::vector<float> v) {
    index::LibraryRow r;
    r.video_id = settings::path_id(path);
    r.path = path;
    r.name = "n";
    r.kind = "clip";
    r.thumb = path + "#" + std::to_string(time);
    r.source_root = "/m";
    r.t = time;
    // Long enough not to cap the clip ends expected below.
    r.dur = 30.0;
    r.vector = std::move(v);
    std::vector<index::LibraryRow> rows{r};
    ASSERT_TRUE(index::flush_library_rows(t, rows, static_cast<std::int32_t>(rows[0].vector.size())).ok());
  }
};

TEST_F(SemanticFixture, NearestFramesOfTheQueryComeFirstAndTheFolderRestricts) {
  // Asked before any table exists, so the error must say that nothing is indexed yet.
  const auto none = semantic_search(dirs, state, "red", 40, std::nullopt, model);
  EXPECT_EQ(none.error(), kNotIndexed);
  EXPECT_EQ(none.error_code(), ErrorCode::not_indexed);
  auto conn = settings::connect_db(dirs, state).value();
  const auto red = text_vector("red"), blue = text_vector("blue");
  auto table = index::prepare_library_table(*conn, static_cast<std::int32_t>(red.size()), dirs).value();
  add(table, "/m/a/red.mp4", 1, red);
  add(table, "/m/a/red.mp4", 3, red);
  add(table, "/m/b/blue.mp4", 1, blue);
  // Shares the text prefix "/m/a" with the first folder, as a trap for the folder filter below.
  add(table, "/m/a2/red.mp4", 1, red);

  auto hits = semantic_search(dirs, state, "red", 40, std::nullopt, model);
  ASSERT_TRUE(hits.ok()) << hits.error();
  // Four frames make three clips: those at 1 and 3 of the same file are close enough to join.
  ASSERT_EQ(hits->size(), 3u);
  // Both red files score the same, so their order is left open and the next lines pick out the one
  // with two frames.
  EXPECT_NE((*hits)[0].path, "/m/b/blue.mp4");
  EXPECT_EQ(hits->back().path, "/m/b/blue.mp4");
  const auto& first_a = (*hits)[0].path == "/m/a/red.mp4" ? (*hits)[0] : (*hits)[1];
  EXPECT_EQ(first_a.start, 1);
  // The last frame is at 3, plus the two seconds added to a clip.
  EXPECT_EQ(first_a.end, 5);
  EXPECT_NEAR(first_a.score, 1.0f, 1e-4);

  auto in_a = semantic_search(dirs, state, "red", 40, std::string("/m/a"), model);
  ASSERT_TRUE(in_a.ok());
  ASSERT_EQ(in_a->size(), 1u);  // /m/a2 is a sibling, not inside /m/a
  EXPECT_EQ((*in_a)[0].path, "/m/a/red.mp4");
}

TEST_F(SemanticFixture, AnotherWidthAsksForAReindex) {
  auto conn = settings::connect_db(dirs, state).value();
  // Four numbers per vector, unlike the model's, stand for a library indexed with another model.
  // That needs its own error, since a table does exist.
  auto table = index::prepare_library_table(*conn, 4, dirs).value();
  add(table, "/m/x.mp4", 0, {1, 0, 0, 0});
  const auto other = semantic_search(dirs, state, "red", 40, std::nullopt, model);
  EXPECT_EQ(other.error(), kReindexRequired);
  EXPECT_EQ(other.error_code(), ErrorCode::reindex_required);
}

TEST_F(SemanticFixture, AQueryAskedAgainAfterTheModelChangedUsesTheNewModel) {
  auto conn = settings::connect_db(dirs, state).value();
  const auto red = text_vector("red");
  auto table = index::prepare_library_table(*conn, static_cast<std::int32_t>(red.size()), dirs).value();
  add(table, "/m/a/red.mp4", 1, red);
  // This first search also leaves the vector of "red" in the state, which the later search must
  // not reuse.
  auto before = semantic_search(dirs, state, "red", 40, std::nullopt, model);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_NEAR((*before)[0].score, 1.0f, 1e-4);

  // The same weights installed in the app's own folder, with vectors left unnormalised: the
  // query's vector, and so the score, changes.
  const fs::path fixture = fs::path(TOLVANE_TEST_FIXTURES) / "resources" / "models" / "siglip-b16";
  const fs::path mine = *dirs.app_data() / "models" / "siglip-b16";
  fs::create_directories(mine);
  fs::copy(fixture, mine, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto config = util::json::parse(util::read_file(mine / "config.json").value());
  // Stored rows keep their normalised vectors; just the query side changes, and the score with it.
  config["normalize_embeddings"] = false;
  ASSERT_TRUE(util::write_file(mine / "config.json", config.dump()).ok());
  model.locations.table = test::catalogue_sized_like(mine.parent_path());
  // Without this the state would go on using the model it has loaded and never read the new
  // folder.
  index::model::embedder_slot(state).clear();
  auto after = semantic_search(dirs, state, "red", 40, std::nullopt, model);
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->size(), 1u);
  // What a state that never searched before finds with the new model.
  settings::AppState fresh;
  // The new state has no earlier query vector, so its score is the reference for the old state.
  auto expected = semantic_search(dirs, fresh, "red", 40, std::nullopt, model);
  ASSERT_TRUE(expected.ok()) << expected.error();
  EXPECT_FLOAT_EQ((*after)[0].score, (*expected)[0].score);
  // Makes sure that the model change altered the score at all; otherwise the comparison above
  // would also pass with the old vector.
  EXPECT_GT(std::fabs((*after)[0].score - 1.0f), 1e-3);
}

}  // namespace
}  // namespace tolvane::search
