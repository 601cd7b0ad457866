/*
 * Checks the pass that turns caption texts into stored vectors, and the map through which those
 * vectors are read. The pass reads the text rows, encodes texts that have no vector yet and
 * appends them to a table keyed by a hash of the text. load_text_vectors turns that table into a
 * map and caches it in the app state, so changes made directly to a table show up only after the
 * matching cache is emptied.
 */
#include "captions/textvec_pass.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "captions/captions.hpp"
#include "settings/db.hpp"

namespace tolvane::captions::textvec {
namespace {

namespace vecdb = platform::vecdb;

// Runs the pass three times: without any text, with two distinct texts in three rows, and again
// with nothing new.
TEST(TextvecPass, EmbedsEachNewTextOnceAndCachesTheMap) {
  test::TempDir tmp;
  settings::AppState state;
  TextEncoderSlot slot;
  TextvecEnv env;
  env.dirs = platform::AppDirs::rooted(tmp.path());
  env.locations = {tmp.path() / "app-models", TOLVANE_TEST_FIXTURES};
  env.state = &state;
  env.encoder_slot = &slot;

  // Nothing to embed: no table is made.
  ASSERT_TRUE(textvec_run(env).ok());
  auto conn = settings::connect_db(env.dirs, state).value();
  EXPECT_FALSE(open_textvec_table(*conn).value().has_value());

  vecdb::Schema schema({vecdb::Field::utf8("path"), vecdb::Field::utf8("name"), vecdb::Field::utf8("text"),
                        vecdb::Field::float64("t")});
  vecdb::Utf8Array path, name, text;
  vecdb::Float64Array t;
  for (const char* x : {"red car", "red car", "blue sky"}) {
    path.push("/v.mp4");
    name.push("v");
    text.push(x);
    t.push(1.0);
  }
  ASSERT_TRUE(conn->create_table("captions", schema, vecdb::RecordBatch::make(schema, {path, name, text, t}).value()).ok());
  // The table was created directly on the connection, so a row list cached by the first run would
  // hide it from the next.
  clear_caption_rows_cache(state);
  // An empty map is cached before the first append; the pass empties it after appending.
  EXPECT_TRUE(load_text_vectors(env.dirs, state).value()->empty());

  auto st = textvec_run(env);
  ASSERT_TRUE(st.ok()) << st.error();
  auto map = load_text_vectors(env.dirs, state).value();
  // "red car" occurs twice but gives one vector, so three rows become two entries.
  ASSERT_EQ(map->size(), 2u);
  ASSERT_NE(map->find(settings::path_hash("red car")), settings::TextVecMap::kNone);
  EXPECT_EQ(map->vector(map->find(settings::path_hash("red car"))).size(), kTextVectorDim);
  EXPECT_EQ(open_textvec_table(*conn).value()->count_rows().value(), 2);

  ASSERT_TRUE(textvec_run(env).ok());  // nothing new
  EXPECT_EQ(open_textvec_table(*conn).value()->count_rows().value(), 2);
}

TEST(TextvecPass, TheLoadedMapFindsEachKeysLatestVectorAndOutlivesTheTable) {
  test::TempDir tmp;
  settings::AppState state;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  auto conn = settings::connect_db(dirs, state).value();
  auto table = conn->create_table("textvec", textvec_schema()).value();
  // Adds one batch in which all components of a vector equal the given number, so one component
  // tells which append it came from.
  auto append = [&](const std::vector<std::pair<std::string, float>>& rows) {
    vecdb::Utf8Array keys;
    vecdb::FixedSizeListArray vectors(static_cast<std::int32_t>(kTextVectorDim));
    for (const auto& [text, x] : rows) {
      keys.push(settings::path_id(text));
      vectors.push(std::vector<float>(kTextVectorDim, x));
    }
    ASSERT_TRUE(table.add(vecdb::RecordBatch::make(textvec_schema(), {std::move(keys), std::move(vectors)}).value()).ok());
  };
  append({{"red car", 1}, {"blue sky", 2}});
  // Repeats a key: the table now has three rows for two keys, and the lookup must give 3, not 1.
  append({{"red car", 3}});
  auto map = load_text_vectors(dirs, state).value();
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->rows(), 3u);
  EXPECT_EQ(map->vector(map->find(settings::path_hash("red car")))[0], 3.0f);
  EXPECT_EQ(load_text_vectors(dirs, state).value(), map);  // cached
  // The vectors stay readable while the map lives, whatever happens to the table.
  state.text_vectors.clear();
  ASSERT_TRUE(conn->drop_table("textvec").ok());
  EXPECT_EQ(map->vector(map->find(settings::path_hash("blue sky")))[kTextVectorDim - 1], 2.0f);
  // The cache was emptied above, so this goes back to the database, where the absent table gives
  // an empty map and no error.
  EXPECT_TRUE(load_text_vectors(dirs, state).value()->empty());
}

}  // namespace
}  // namespace tolvane::captions::textvec
