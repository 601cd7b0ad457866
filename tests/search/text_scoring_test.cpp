#include "search/text_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "settings/db.hpp"

namespace tolvane::search {
namespace {

using Words = std::vector<std::string>;

TEST(QueryWords, FiltersAndRepeats) {
  EXPECT_EQ(collect(next_non_stopword({"the", "people", "talking"})), Words{});
  EXPECT_EQ(collect(next_non_stopword({"The", "red", "car", "of", "mine"})), (Words{"The", "red", "car", "mine"}));
  EXPECT_EQ(collect(next_non_screen_word({"sign", "that", "says", "open"})), (Words{"that", "says", "open"}));
  EXPECT_EQ(remove_repeats({"red", "red", "red", "car"}), (Words{"red", "car"}));
  EXPECT_EQ(remove_repeats({"red", "car", "red"}), (Words{"red", "car", "red"}));
}

TEST(TextMatchScore, Table) {
  struct Case {
    Words words;
    const char* query;
    const char* text;
    float score;
  } cases[] = {
      {{}, "", "anything", 0},
      {{"red", "car"}, "red car", "a red bus", 0},
      {{"red", "car"}, "red car", "red cars", 0},
      {{"red", "car"}, "red car", "the red car", 1.0f},
      {{"car", "red"}, "car red", "the red car", 0.8f},
      {{"red"}, "the red", "the red door", 1.0f},
      {{"red"}, "red", "red", 0.8f},
      {{"walk", "dog", "park"}, "walk dog park", "walking the dog", 2.0f / 3.0f * 0.8f},
      {{"beach"}, "beach", "beaches at dusk", 0.8f},
      {{"car"}, "car", "cart", 0},
      {{"海边"}, "海边", "我们在海边散步", 0.8f},
      {{"red", "car", "red"}, "red car red", "red bus", 2.0f / 3.0f * 0.8f},
      {{"x"}, "x", "", 0},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(text_match_score(c.words, c.query, c.text), c.score) << c.query << " / " << c.text;
}

TEST(TextMatchScore, NeededWordsUseSinglePrecision) {
  // 25 words need 16 matches: 25 × 0.6f lies just above 15.
  Words words;
  std::string text;
  for (int i = 0; i < 25; ++i) words.push_back("w" + std::to_string(i) + "xxxx");
  for (int i = 0; i < 15; ++i) text += (i ? " " : "") + words[i];
  EXPECT_EQ(text_match_score(words, "q", text), 0.0f);
  text += " " + words[15];
  EXPECT_GT(text_match_score(words, "q", text), 0.0f);
}

TEST(TextMatchScore, ManyWordsAcrossTheFirst64) {
  // 70 words, one of them CJK, need 42: the last 42 words all sit past the first 64 checked
  // together, apart from the CJK one.
  Words words;
  for (int i = 0; i < 69; ++i) words.push_back("w" + std::to_string(i) + "xxxx");
  words.push_back("海边");
  std::string text = "在海边";
  for (int i = 28; i < 69; ++i) text += " " + words[i];
  EXPECT_FLOAT_EQ(text_match_score(words, "q", text), 42.0f / 70.0f * 0.8f);
  EXPECT_EQ(text_match_score(words, "q", text.substr(9)), 0.0f);
  // A query word that is only a prefix of a short text word, or the other way round.
  EXPECT_FLOAT_EQ(text_match_score({"runn", "dog"}, "runn dog", "dog running"), 0.8f);
  EXPECT_FLOAT_EQ(text_match_score({"running", "dog"}, "running dog", "runn  dog"), 0.8f);
  EXPECT_EQ(text_match_score({"running", "dog"}, "running dog", "run dog"), 0.0f);
}

TEST(PersonAndTitle, Table) {
  for (const char* q : {"anna", "smith", "anna smith", "with anna smith today"})
    EXPECT_TRUE(person_name_matches(q, "Anna Smith")) << q;
  for (const char* q : {"anna beach", "ann"}) EXPECT_FALSE(person_name_matches(q, "Anna Smith")) << q;
  EXPECT_FALSE(person_name_matches("anna", "?!"));
  EXPECT_TRUE(title_matches_query("day 20", "Beach_Day-2023"));
  EXPECT_FALSE(title_matches_query("night", "Beach_Day-2023"));
}

TEST(SemanticTextScores, Table) {
  struct Case {
    std::vector<float> sims, scores;
  } cases[] = {
      {{}, {}},
      {{0.9f}, {0}},
      {{0.5f, 0.85f, 0.95f}, {0, 0, 0.69f}},
      {{0.2f, 0.3f, 0.85f, 1.0f}, {0, 0, 0, 0.85f}},
      {{0.1f, 0.2f, 0.3f, 0.81f, 0.95f}, {0, 0, 0, 0.49f, 0.85f}},
  };
  for (const auto& c : cases) {
    const auto got = semantic_text_scores(c.sims);
    ASSERT_EQ(got.size(), c.scores.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.scores[i], 1e-5) << i;
  }
}

TEST(SemanticTextScores, ThresholdOfRankedHighEntriesIsThatOfTheWholeSortedList) {
  // The threshold ranks only the entries above 0.76; the whole list sorted (NaN lowest) gives
  // the same, whichever side of 0.76 the median lands on, with NaN, signed zeros, infinities
  // and entries right at the edge.
  std::mt19937 rng(12);
  const float edge = std::nextafter(0.76f, 1.0f);
  const std::vector<float> specials = {std::nanf(""), -0.0f, 0.0f, 0.76f, edge, std::nextafter(0.76f, 0.0f), 0.8f,
                                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (int round = 0; round < 412; ++round) {
    std::uniform_real_distribution<float> around(round % 2 ? 0.5f : 0.7f, round % 3 ? 1.0f : 0.9f);
    // The last rounds are lists of a large library, most of them far above 0.76.
    std::vector<float> sims(round < 400 ? 1 + rng() % 60 : 100000 + rng() % 300000);
    for (auto& s : sims) s = rng() % 5 == 0 ? specials[rng() % specials.size()] : around(rng);
    std::vector<float> sorted = sims;
    std::stable_sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::isnan(a) ? !std::isnan(b) : a < b; });
    const float m = sorted[sorted.size() / 2];
    const float want = m + 0.04f > 0.8f ? m + 0.04f : 0.8f;
    EXPECT_EQ(semantic_text_threshold(sims), want) << round;
  }
  // The middle entry right after, and right at, the end of a run of equal entries.
  for (const std::size_t low : {100000, 100001}) {
    std::vector<float> sims(low, 0.85f);
    sims.resize(200001, 0.9f);
    std::shuffle(sims.begin(), sims.end(), rng);
    EXPECT_EQ(semantic_text_threshold(sims), low == 100000 ? 0.9f + 0.04f : 0.85f + 0.04f) << low;
  }
}

TEST(RowTextSimilarity, LooksUpTheStoredTextsKey) {
  const std::vector<float> q{1, 0, 0};
  EXPECT_EQ(row_text_similarity(settings::TextVecMap(), q, "hello"), 0.0f);
  const auto map = settings::TextVecMap::of({{settings::path_id("Hello there"), {0.5f, 1, 1}}});
  EXPECT_EQ(row_text_similarity(map, q, "Hello there"), 0.5f);
  EXPECT_EQ(row_text_similarity(map, q, "hello there"), 0.0f);
}

}  // namespace
}  // namespace tolvane::search
