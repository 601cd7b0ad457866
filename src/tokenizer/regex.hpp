// A compiled PCRE2 pattern in UTF mode with Unicode classes (\w, \s, \d by property), as the
// tokenizer patterns expect. Immutable after construction and safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform::tokenizer {

class Regex {
 public:
  // Compiles `pattern`; a bad pattern is an error naming the position.
  static Result<Regex> compile(std::string_view pattern);
  // A pattern that matches `literal` exactly.
  static Result<Regex> literal(std::string_view literal);

  // Byte ranges [start, end) of the successive non-overlapping matches in valid UTF-8 text.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace tolvane::platform::tokenizer
