/*
 * Fixes the exact results of two text helpers, one that folds text for searching and one that cuts
 * it into sentences, using input and output tables plus a check of piecewise iteration.
 */
#include "index/text.hpp"

#include <gtest/gtest.h>

namespace tolvane::index {
namespace {

// Separators at the ends vanish and runs inside become one space, so "don't" gives "don t". Accent
// folding is partial: é becomes e, but ő stays. An invalid UTF-8 byte separates words too.
TEST(NormalizeSearchText, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Héllo,   WORLD!! ", "hello world"},
      {"Ça va?", "ca va"},
      {"Straße", "strase"},
      {"...abc", "abc"},
      {"?!... ,", ""},
      {"", ""},
      {"don't", "don t"},
      {"snake_case", "snake case"},
      {"x² ½", "x² ½"},
      {"Æther Øre", "æther øre"},
      {"ÀÉÎÕÜ ñ", "aeiou n"},
      {"ÿ ý þ ð", "ÿ ý þ ð"},
      {"Łódź Győr Şişli", "łodź győr şişli"},
      {"夏天的海边", "夏天的海边"},
      {"İstanbul", "i stanbul"},  // U+0307 from the lower-casing is a separator,
      {"ΣΟΦΙΑ", "σοφια"},
      {"tab\tand\nnewline", "tab and newline"},
      {"a\xff" "b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_search_text(c.in), c.out) << c.in;
}

// Pieces under two characters are dropped, so "x;y" yields nothing. Characters count, not bytes: 一
// takes three bytes yet is dropped.
TEST(SplitSentences, Table) {
  struct Case {
    const char* in;
    bool commas;
    std::vector<std::string> out;
  } cases[] = {
      {"First line.\nSecond one! OK", false, {"First line", "Second one", "OK"}},
      {"a, bb, ccc", true, {"bb", "ccc"}},
      {"a, bb, ccc", false, {"a, bb, ccc"}},
      {"- Buy milk.", false, {"Buy milk"}},
      {"\u201CQuoted\u201D.", false, {"\u201CQuoted\u201D"}},
      {"--", false, {}},
      {"", false, {}},
      {"海边日落。城市夜景！行人？", false, {"海边日落", "城市夜景", "行人"}},
      {"一，二二，三三三", true, {"二二", "三三三"}},
      {"  * \"bullet\" ;• item two\u3000", false, {"bullet", "item two"}},
      {"x;y", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.in, c.commas), c.out) << c.in;
}

TEST(SplitSentences, ProducesPiecesOneAtATime) {
  SentenceSplitter s("One. Two. Three", false);
  EXPECT_EQ(s.next(), "One");
  EXPECT_EQ(s.next(), "Two");
  EXPECT_EQ(s.next(), "Three");
  // Asking again after the end must keep giving nullopt.
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_EQ(s.next(), std::nullopt);
}

}  // namespace
}  // namespace tolvane::index
