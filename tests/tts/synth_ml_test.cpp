/*
 * Checks the text step ahead of the multilingual voice model, without loading one.
 * parse_cangjie_table turns a JSON array of tab-separated entries into a character-to-code map,
 * and prepare_tts_text folds punctuation, respells the text for its language and puts the language
 * tag in front. The table is passed by pointer because a null one is valid input.
 */
#include "tts/synth_ml.hpp"

#include <gtest/gtest.h>

namespace tolvane::tts {
namespace {

TEST(PrepareText, FoldsTagsAndSpellsPerLanguage) {
  // 日 (ab) and 曰 (ab, second in the file) share a code; 月 is listed twice, the last code wins.
  auto table = parse_cangjie_table(
      "[\"日\\ta\\u0062\", \"曰\\tab\", \"月\\tx\", \"月\\tb\", \"\\tzz\", \"no tab\", \"，\\tq\", \"字字\\tnd\"]");
  ASSERT_TRUE(table.ok()) << table.error();
  const CangjieTable empty;
  struct Case {
    const CangjieTable* table;
    std::string text, language, expected;
  };
  // In the 日曰月x case 曰 shares the code ab with 日 and is told apart by the index 1 before the
  // closing dot, while x has no entry and stays. Only "zh" uses the table: the same 日 is left
  // alone under "ko".
  const std::vector<Case> cases = {
      {nullptr, "Hi\uFF0Cthere\u3002", "en", "[en]Hi,there."},
      {nullptr, "\u300Cword\u300D\u300E\u300F\uFF0E", "en", "[en]\"word\u300D\"\u300F\uFF0E"},
      {nullptr, "\u2018a\u2019 \u201Cb\u201D\u2014\uFF01\uFF08\uFF09\uFF0D\uFF1A\uFF1B\uFF1F\u3000\u3001\u300A\u300B", "ja",
       "[ja]'a' \"b\"-!()-:;? ,\"\""},
      {nullptr, "\uD55C\uAC00a\uD7A3", "ko", "[ko]\u1112\u1161\u11AB\u1100\u1161a\u1112\u1175\u11C2"},
      {&*table, "日曰月x", "zh", "[zh][cj_a][cj_b][cj_.][cj_a][cj_b][cj_1][cj_.][cj_b][cj_.]x"},
      // Folding comes first: the full-width comma is looked up as ",".
      {&*table, "\uFF0C字", "zh", "[zh],[cj_n][cj_d][cj_.]"},
      {&empty, "日\uFF0C", "zh", "[zh]日,"},
      {nullptr, "日\uFF0C", "zh", "[zh]日,"},
      {&*table, "日", "ko", "[ko]日"},
      {nullptr, "", "ar", "[ar]"},
      {nullptr, "\U0001F600\U0001F680", "en", "[en]\U0001F600\U0001F680"},
  };
  for (const auto& c : cases) {
    auto r = prepare_tts_text(true, c.table, c.text, c.language);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  for (std::string_view lang : multilingual_languages()) EXPECT_TRUE(prepare_tts_text(true, nullptr, "x", lang).ok());
}

TEST(PrepareText, LanguageRules) {
  // With the first argument false the text comes back untouched, spaces and full-width comma
  // included, and the language is not checked.
  EXPECT_EQ(*prepare_tts_text(false, nullptr, "Hi\uFF0C there ", "xx"), "Hi\uFF0C there ");
  // Codes must match exactly: case, a trailing space or a region suffix is enough for a refusal.
  for (std::string lang : {"zh-cn", "xx", "EN", "en ", ""}) {
    auto r = prepare_tts_text(true, nullptr, "x", lang);
    ASSERT_FALSE(r.ok()) << lang;
    EXPECT_EQ(r.error(), "Unsupported language '" + lang + "' for the multilingual voice model.");
  }
}

TEST(CangjieTable, RefusesWhatIsNotAnArrayOfTexts) {
  for (const char* bad : {"{}", "[1]", "[\"a\\tb\", null]", "[", "\"a\\tb\""}) EXPECT_FALSE(parse_cangjie_table(bad).ok()) << bad;
  auto t = parse_cangjie_table("[\"a\\t\", \"b\\tc\\td\"]");
  ASSERT_TRUE(t.ok());
  // An empty code is kept as an entry. Below, only the first tab separates, so later ones stay in
  // the code.
  EXPECT_EQ(t->char_to_code.at(U'a'), "");
  EXPECT_EQ(t->char_to_code.at(U'b'), "c\td");
  EXPECT_EQ(parse_cangjie_table("[]")->char_to_code.size(), 0u);
}

}  // namespace
}  // namespace tolvane::tts
