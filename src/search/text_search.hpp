// Text search scoring: query words, word matching of row texts, person names and titles, and
// scores of text-vector similarities. All pure functions over normalised texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/library_table.hpp"
#include "index/shot.hpp"
#include "places/places.hpp"
#include "settings/text_rows.hpp"
#include "settings/text_vectors.hpp"
#include "util/result.hpp"

namespace tolvane::search {

// Whether a word holds a kana, CJK ideograph or Hangul syllable.
bool is_cjk_word(std::string_view word);

bool is_stop_word(std::string_view word);
bool is_screen_word(std::string_view word);

// Cursor over a word list that yields the words not in a table.
class WordFilter {
 public:
  using Pred = bool (*)(std::string_view);
  WordFilter(const std::vector<std::string>& words, Pred drop) : words_(words), drop_(drop) {}
  std::optional<std::string> next();

 private:
  const std::vector<std::string>& words_;
  Pred drop_;
  std::size_t pos_ = 0;
};

inline WordFilter next_non_stopword(const std::vector<std::string>& w) { return WordFilter(w, is_stop_word); }
inline WordFilter next_non_screen_word(const std::vector<std::string>& w) { return WordFilter(w, is_screen_word); }
std::vector<std::string> collect(WordFilter f);

// Drops every word equal to the one just before it.
std::vector<std::string> remove_repeats(std::vector<std::string> words);

// 0 when too few query words occur in `text`, else matched / n × 0.8, plus 0.2 when the whole
// multi-word query occurs in the text as whole words.
float text_match_score(const std::vector<std::string>& words, std::string_view query, std::string_view text);

// A bit per word of a normalised text, set from the word's first two bytes. A query word can
// match a text word only when both set the same bit, so most rows are turned down from these
// 32 bits alone.
std::uint32_t word_signature(std::string_view text);

// text_match_score of one query, prepared once for many rows. Keeps views of `words` and
// `query`, which must outlive it.
class TextMatcher {
 public:
  TextMatcher(const std::vector<std::string>& words, std::string_view query);
  float score(std::string_view text) const;
  // Whether a text of this word_signature can score above 0; a false answer is certain.
  bool may_match(std::uint32_t signature) const;

 private:
  struct Word {
    std::string_view text;
    bool long_enough;  // at least four characters
  };
  static bool matches(const Word& w, std::string_view t);

  std::vector<std::string_view> cjk_;  // matched anywhere in the text
  std::vector<Word> words_;            // matched against the text's words
  std::vector<std::uint32_t> bits_;    // of word_signature, for the words that have one
  std::size_t unsigned_words_ = 0;     // words with no bit (CJK and empty ones)
  std::string_view query_;
  std::size_t needed_ = 0;
  bool phrase_ = false;
};

// Whether a person's display name is meant by the normalised query.
bool person_name_matches(std::string_view query, std::string_view name);
// Whether the normalised title contains the normalised query.
bool title_matches_query(std::string_view query, std::string_view title);

// dot_f32 of the query vector and the stored vector of `text`, 0 when it has none.
float row_text_similarity(const settings::TextVecMap& map, std::span<const float> query, std::string_view text);
// Scores 0.45 to 0.85 for similarities at least max(median + 0.04, 0.8), else 0.
std::vector<float> semantic_text_scores(const std::vector<float>& similarities);
// That threshold, max(m + 0.04, 0.8) with m the entry at count ÷ 2 of the ascending order, of a
// non-empty list. Only the entries above 0.76 are ever ranked.
float semantic_text_threshold(std::span<const float> similarities);

// The query words of a normalised query: split at spaces, CJK words cut into overlapping
// two-character pieces, stop words dropped (unless nothing would remain), repeats removed.
std::vector<std::string> query_words(std::string_view normalized_query);

// Where text search reads the library. Each source is one call; absent ones read as empty. The
// query vector and the row lists are made side by side, each on a thread of its own.
struct TextSearchSources {
  // Clips of the people whose names match the normalised query (failures already dropped).
  std::function<std::vector<index::Shot>(std::string_view normalized_query)> people_hits;
  // The located files and their nearest cities.
  std::function<Result<std::shared_ptr<const std::vector<places::PlaceRecord>>>()> places;
  std::function<std::unordered_map<std::string, std::string>()> titles;
  // The text-vector embedding of "query: " + query, or nothing without the text model.
  std::function<std::optional<std::vector<float>>(std::string_view query)> query_vector;
  std::function<Result<std::shared_ptr<const std::vector<settings::SpeechRow>>>()> speech_rows;
  std::function<Result<std::shared_ptr<const std::vector<settings::TextRow>>>()> caption_rows;
  std::function<Result<std::shared_ptr<const std::vector<settings::TextRow>>>()> ocr_rows;
  std::function<Result<std::shared_ptr<const settings::TextVecMap>>()> text_vectors;
  std::function<Result<index::FrameMap>(const std::vector<std::string>& paths)> frames_of_paths;
};

inline constexpr double kTextMergeGapSeconds = 2.0;
inline constexpr double kFrameTextSeconds = 2.0;
inline constexpr std::size_t kSegmentsPerFile = 3;

// Hits by what is said, written or named: people, places, titles, transcripts, captions and
// on-screen text, best first, at most `top_k`, restricted to `folder` when given.
Result<std::vector<index::Shot>> text_search(std::string_view query, std::uint64_t top_k,
                                      const std::optional<std::string>& folder, const TextSearchSources& sources);

// The file name without its last extension ("" when there is none to take).
std::string file_stem(std::string_view path);

}  // namespace tolvane::search
