/*
 * Checks the cache that keeps query vectors for one model at a time, and the library's text source
 * built on such reuse. A counter in the fake maker shows when a vector is really computed.
 */
#include "search/query_vectors.hpp"

#include <gtest/gtest.h>

#include "captions/textvec_pass.hpp"
#include "helpers/temp_dir.hpp"
#include "search/search.hpp"

namespace tolvane::search {
namespace {

// Empty on purpose: the cache tells models apart by their shared pointer, not by content.
struct Model {};

TEST(QueryVectors, ARepeatedQueryRunsNoModelAndAnotherModelEmptiesTheCache) {
  QueryVectors<Model> cache;
  int runs = 0;
  // The second number is the run count, so a recomputed vector differs from a kept one: "red car"
  // gives {7, 1} at first and {7, 5} for the second model.
  auto make = [&](std::string_view q) {
    ++runs;
    return std::optional<std::vector<float>>(std::vector<float>{static_cast<float>(q.size()), static_cast<float>(runs)});
  };
  auto a = std::make_shared<const Model>();
  const auto first = cache.find_or_make(a, "red car", make);
  EXPECT_EQ(cache.find_or_make(a, "red car", make), first);
  EXPECT_EQ(runs, 1);
  (void)cache.find_or_make(a, "blue", make);
  EXPECT_EQ(runs, 2);

  // No vector is not kept: the next call asks again.
  auto none = [&](std::string_view) {
    ++runs;
    return std::optional<std::vector<float>>();
  };
  EXPECT_FALSE(cache.find_or_make(a, "gone", none));
  EXPECT_FALSE(cache.find_or_make(a, "gone", none));
  EXPECT_EQ(runs, 4);

  // Another model, even one at the address of a model that ended, finds none of them.
  auto b = std::make_shared<const Model>();
  EXPECT_NE(cache.find_or_make(b, "red car", make), first);
  EXPECT_EQ(runs, 5);
  // Only the new model's entry is left; asking with another model dropped "blue" too.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find(a, "blue"));
  b.reset();
  auto c = std::make_shared<const Model>();
  EXPECT_FALSE(cache.find(c, "red car"));

  // Bounded: the least recently used entry goes first.
  for (std::size_t i = 0; i < QueryVectors<Model>::kMax; ++i) (void)cache.find_or_make(c, std::to_string(i), make);
  (void)cache.find(c, "0");
  (void)cache.find_or_make(c, "one more", make);
  // Reading "0" made it recent, which left "1" as the oldest entry and so the one evicted.
  EXPECT_EQ(cache.size(), QueryVectors<Model>::kMax);
  EXPECT_TRUE(cache.find(c, "0"));
  EXPECT_FALSE(cache.find(c, "1"));
}

TEST(QueryVectors, TheLibrarysTextQueryVectorIsTheModelsOwnEveryTime) {
  test::TempDir tmp;
  settings::AppState state;
  const inference::models::ModelLocations models{tmp.path() / "app-models", TOLVANE_TEST_FIXTURES};
  // Computed directly, as the reference for both rounds below: the first fills the source and the
  // repeat must return the same numbers.
  const auto fresh = captions::textvec::query_text_vector("waves on a rocky shore", models);
  ASSERT_TRUE(fresh);
  auto sources = library_text_sources(platform::AppDirs::rooted(tmp.path()), state, models);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sources.query_vector("waves on a rocky shore"), fresh) << i;
  EXPECT_NE(sources.query_vector("waves"), fresh);
}

}  // namespace
}  // namespace tolvane::search
