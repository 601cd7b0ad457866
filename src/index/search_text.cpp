/*
 * Scores stored text against a search query, by words and by meaning. text_match_score counts
 * matching words, while row_text_similarity and semantic_text_scores turn vector similarities into
 * scores. The word lists, WordFilter and remove_repeats prepare query words, and two further tests
 * match person names and titles. Texts are split at single spaces, and only names and titles are
 * normalised here, so other input is compared as given.
 */
#include "index/search_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <unicode/utf8.h>

#include "index/db.hpp"
#include "index/text.hpp"

namespace tolvane::index {
namespace {

constexpr std::array<std::string_view, 47> kStopWords = {
    "a", "an", "the", "and", "or", "of", "to", "in", "on", "at", "for", "with", "is", "are", "was", "be",
    "it", "this", "that", "i", "you", "we", "he", "she", "they", "my", "your", "our", "me", "so", "do",
    "not", "but", "what", "about", "from", "as", "by", "just", "say", "says", "said", "someone",
    "somebody", "people", "talking", "saying"};

constexpr std::array<std::string_view, 21> kScreenWords = {
    "sign", "signs", "signboard", "poster", "posters", "banner", "label", "labels", "board", "billboard",
    "text", "word", "words", "writing", "written", "reads", "reading", "saying", "caption", "title", "screen"};

// Counts the bytes that are not UTF-8 continuation bytes, which gives code points: "né" is three
// bytes but counts 2.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Equal words match, and so does a prefix of at least four characters in either direction: "sign"
// matches "signs", but "car" does not match "card".
bool word_matches(std::string_view w, std::string_view t) {
  if (w == t) return true;
  const bool w_shorter = w.size() <= t.size();
  const std::string_view s = w_shorter ? w : t, l = w_shorter ? t : w;
  return char_count(s) >= 4 && l.starts_with(s);
}

// `hay` padded with spaces contains `needle` padded with spaces.
bool contains_as_words(std::string_view hay, std::string_view needle) {
  // The padding makes spaces mark word edges, also at both ends of the text: "art" is found in
  // "modern art" but not in "party".
  std::string h, n;
  h.reserve(hay.size() + 2);
  h.append(" ").append(hay).append(" ");
  n.reserve(needle.size() + 2);
  n.append(" ").append(needle).append(" ");
  return h.find(n) != std::string::npos;
}

// Calls `f` for each piece between spaces until it returns false. Double spaces and an empty text
// yield empty pieces.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const auto sp = text.find(' ', start);
    if (!f(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start))) return;
    if (sp == std::string_view::npos) return;
    start = sp + 1;
  }
}

}  // namespace

// One kana, Han or Hangul character is enough. U8_NEXT gives a negative value for malformed bytes,
// which falls in none of the ranges.
bool is_cjk_word(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), pos, static_cast<int32_t>(word.size()), c);
    i = static_cast<std::size_t>(pos);
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xAC00 && c <= 0xD7AF))
      return true;
  }
  return false;
}

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_screen_word(std::string_view word) {
  return std::find(kScreenWords.begin(), kScreenWords.end(), word) != kScreenWords.end();
}

std::optional<std::string> WordFilter::next() {
  while (pos_ < words_.size()) {
    const std::string& w = words_[pos_++];
    if (!drop_(w)) return w;
  }
  return std::nullopt;
}

std::vector<std::string> collect(WordFilter f) {
  std::vector<std::string> out;
  while (auto w = f.next()) out.push_back(std::move(*w));
  return out;
}

// Drops only neighbouring duplicates: "a a b a" becomes "a b a".
std::vector<std::string> remove_repeats(std::vector<std::string> words) {
  auto end = std::unique(words.begin(), words.end());
  words.erase(end, words.end());
  return words;
}

// Up to two words must all match; beyond that, 60 percent rounded up. With 4 words 3 are needed,
// and 3 matches give 3/4 * 0.8 = 0.6. A query of several words found whole in the text adds 0.2,
// so the top is 1.0.
float text_match_score(const std::vector<std::string>& words, std::string_view query, std::string_view text) {
  const std::size_t n = words.size();
  if (n == 0) return 0.0f;
  std::size_t matched = 0;
  for (const auto& w : words) {
    bool hit = false;
    if (is_cjk_word(w)) {
      // Such scripts are written without spaces, so the word is sought anywhere in the text.
      hit = text.find(w) != std::string_view::npos;
    } else {
      for_each_word(text, [&](std::string_view t) {
        hit = word_matches(w, t);
        return !hit;
      });
    }
    matched += hit;
  }
  const std::size_t needed = n <= 2 ? n : static_cast<std::size_t>(std::ceil(static_cast<float>(n) * 0.6f));
  if (matched < needed) return 0.0f;
  float score = static_cast<float>(matched) / static_cast<float>(n) * 0.8f;
  if (query.find(' ') != std::string_view::npos && contains_as_words(text, query)) score += 0.2f;
  return score;
}

// Holds when the query contains the full name or equals one word of it: for "anna lee", both "with
// anna lee" and "lee" match, but "lee singing" does not.
bool person_name_matches(std::string_view query, std::string_view name) {
  const std::string norm = normalize_search_text(name);
  if (norm.empty()) return false;
  if (contains_as_words(query, norm)) return true;
  bool hit = false;
  for_each_word(norm, [&](std::string_view w) {
    hit = w == query;
    return !hit;
  });
  return hit;
}

bool title_matches_query(std::string_view query, std::string_view title) {
  return normalize_search_text(title).find(query) != std::string::npos;
}

float row_text_similarity(const TextVecMap& map, std::span<const float> query, std::string_view text) {
  if (map.empty()) return 0.0f;
  auto it = map.find(db::path_id(text));
  if (it == map.end()) return 0.0f;
  return db::dot_f32(query, it->second);
}

// Keeps only similarities that stand out from the rest and maps them to 0.45 to 0.85. For 0.70,
// 0.78 and 0.90 the median is 0.78 and the threshold 0.82, so the last scores 0.08 / 0.1 * 0.4 +
// 0.45 = 0.77 and the others 0.
std::vector<float> semantic_text_scores(const std::vector<float>& similarities) {
  if (similarities.empty()) return {};
  std::vector<float> sorted = similarities;
  // NaN never reaches here from dot products of finite vectors; treat it as lowest anyway so
  // the sort stays a strict weak order.
  std::stable_sort(sorted.begin(), sorted.end(), [](float a, float b) {
    if (std::isnan(a)) return !std::isnan(b);
    return !std::isnan(b) && a < b;
  });
  const float m = sorted[sorted.size() / 2];
  const float threshold = m + 0.04f > 0.8f ? m + 0.04f : 0.8f;
  std::vector<float> out;
  out.reserve(similarities.size());
  for (float s : similarities) {
    // Written as a negation so that NaN also scores 0.
    if (!(s >= threshold)) {
      out.push_back(0.0f);
      continue;
    }
    out.push_back(std::min((s - threshold) / 0.1f, 1.0f) * 0.4f + 0.45f);
  }
  return out;
}

}  // namespace tolvane::index
