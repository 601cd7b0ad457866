// Text normalising for word matching and sentence splitting of scripts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::index {

// Lower-cases (full Unicode mapping), folds common accented Latin letters, keeps letters and
// digits and turns every run of other characters into one space; no space at either end.
std::string normalize_search_text(std::string_view text);

// normalize_search_text of `count` texts (`text(i)` is the i-th) on all cores. An entry is
// empty when its text is already its own normalised form.
std::vector<std::optional<std::string>> normalize_search_texts(std::size_t count,
                                                               const std::function<std::string_view(std::size_t)>& text);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Full Unicode lower-casing of a whole text (a final sigma becomes ς).
std::string lowercase(std::string_view text);

// Cuts a script into sentence pieces at . ! ? ; 。 ！ ？ ； and line feeds (and , ， when
// `split_commas`), trims white space and list marks, and keeps pieces of two or more
// characters. Pieces are produced one at a time by next().
class SentenceSplitter {
 public:
  SentenceSplitter(std::string_view text, bool split_commas) : text_(text), split_commas_(split_commas) {}
  std::optional<std::string> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  bool split_commas_;
  bool done_ = false;
};

std::vector<std::string> split_sentences(std::string_view text, bool split_commas);

}  // namespace tolvane::index
