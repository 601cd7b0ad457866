// Wraps PCRE2 to compile patterns and list their matches as byte ranges. compile builds the code
// object and hands it to a shared holder, literal quotes its text and goes through compile, and
// find_all scans with the compiled code without changing it. Copies of a Regex share one code
// object, freed with the last of them. The width macro has to be defined before pcre2.h is
// included, because it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/regex.hpp"

#include <pcre2.h>

#include "tokenizer/unicode.hpp"

namespace tolvane::platform::tokenizer {

struct Regex::Code {
  pcre2_code* code = nullptr;
  // pcre2_code_free accepts null, so a holder that never received a code is fine.
  ~Code() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    // offset is where PCRE2 stopped reading the pattern, counted in bytes.
    return fail("bad pattern \"" + std::string(pattern) + "\" at offset " +
                std::to_string(offset) + ": " + reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
  Regex regex;
  auto holder = std::make_shared<Code>();
  holder->code = code;
  regex.code_ = std::move(holder);
  return regex;
}

Result<Regex> Regex::literal(std::string_view literal) {
  std::string pattern = "\\Q";
  // \E inside the literal would end the quoting early: quote it piecewise.
  std::size_t pos = 0;
  while (true) {
    const std::size_t e = literal.find("\\E", pos);
    if (e == std::string_view::npos) {
      pattern.append(literal.substr(pos));
      break;
    }
    pattern.append(literal.substr(pos, e - pos));
    // Closes the quoting, matches a backslash and an E outside it, and opens it again. The literal
    // a\Eb becomes \Qa\E\\E\Qb\E.
    pattern.append("\\E\\\\E\\Q");
    pos = e + 2;
  }
  pattern.append("\\E");
  return compile(pattern);
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!code_) return out;
  // Sized from the pattern, so there is room for all its groups. The block belongs to this call,
  // which lets threads match with the same code at once.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (md == nullptr) return out;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t start = 0;
  while (start <= text.size()) {
    // The UTF check is switched off, so the caller must pass valid UTF-8 and start must always sit
    // on a character boundary. The whole text is passed with an offset, not a substring, so
    // lookbehind can see what came before.
    const int rc = pcre2_match(code_->code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md,
                               nullptr);
    // Negative codes cover both no further match and matching errors. Either way the scan ends and
    // the ranges found so far are returned.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t s = ov[0];
    const std::size_t e = ov[1];
    if (e < s) break;  // \K tricks can report such ranges; nothing sensible to split on
    out.emplace_back(s, e);
    if (e > s) {
      start = e;
    } else {
      // An empty match: step over one character so the scan moves on.
      if (e >= text.size()) break;
      // Stepping by the full character length keeps start on a boundary. A single byte could land
      // inside a character such as the two-byte "é".
      start = e + unicode::seq_len(static_cast<unsigned char>(text[e]));
    }
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace tolvane::platform::tokenizer
