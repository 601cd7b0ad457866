/*
 * Tests prefixes byte by byte in SQL and finds starts_with calls inside predicate text. The
 * rewrite copies its input token by token, swapping a call on a text column for a range that ends
 * at the prefix's successor, while the filter parser accepts one whole call and returns its
 * decoded column and prefix. Both read the call's parts through one small lexer. No state is kept
 * between calls, and a call the rewrite does not recognise stays in the text for the SQL function
 * to answer.
 */
#include "vecdb/predicate.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

namespace tolvane::platform::vecdb {

void starts_with_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is fetched before its byte count, because the fetch may convert the value and the
  // count must describe the converted text.
  const auto* a = sqlite3_value_text(argv[0]);
  const int na = sqlite3_value_bytes(argv[0]);
  const auto* b = sqlite3_value_text(argv[1]);
  const int nb = sqlite3_value_bytes(argv[1]);
  // The length test comes first so that memcmp never reads past the shorter text. An empty prefix
  // matches every non-null text without calling memcmp.
  sqlite3_result_int(ctx, na >= nb && (nb == 0 || std::memcmp(a, b, nb) == 0));
}

std::optional<std::string> prefix_successor(std::string_view prefix) {
  // A trailing 0xFF byte cannot be raised, so it is dropped and the byte before it is raised
  // instead: "ab" gives "ac", and "a" followed by 0xFF gives "b".
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  // The addition is done on an unsigned value because char may be signed; the loop above has ruled
  // out 0xFF, so it cannot wrap to zero.
  s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

namespace {

// Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 name in one piece. The
// unsigned parameter also keeps the isalpha argument in its valid range.
bool ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// The end of a parameter token at `i` (`$name`, `@name`, `:name`, `#name`), lexed as SQLite does:
// name characters and `::`, and a suffix in parentheses up to the first `)` or space, so that
// `$a(starts_with(x,'b')` is one token; `i` itself when no parameter starts there.
std::size_t parameter_end(std::string_view s, std::size_t i) {
  if (i >= s.size() || (s[i] != '$' && s[i] != '@' && s[i] != ':' && s[i] != '#')) return i;
  // n counts name characters and j the bytes passed. A lone sigil, or one followed by just "::",
  // leaves n at zero and is not taken as a parameter.
  std::size_t j = i + 1, n = 0;
  while (j < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (ident_char(c)) {
      ++n;
      ++j;
    } else if (c == '(' && n > 0) {
      while (j < s.size() && s[j] != ')' && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && s[j] == ')') ++j;
      break;
    } else if (c == ':' && j + 1 < s.size() && s[j + 1] == ':') {
      j += 2;
    } else {
      break;
    }
  }
  return n > 0 ? j : i;
}

// Builds an SQL string literal by doubling each single quote inside it, so it's becomes 'it''s'.
// This reverses the decoding done by Lexer::quoted.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// A cursor over text it does not own; the viewed string must outlive it. Callers test and advance
// i directly between calls.
struct Lexer {
  std::string_view s;
  std::size_t i = 0;

  void skip_space() {
    while (i < s.size()) {
      if (std::isspace(static_cast<unsigned char>(s[i]))) {
        ++i;
      } else if (s.substr(i, 2) == "--") {
        while (i < s.size() && s[i] != '\n') ++i;
      } else if (s.substr(i, 2) == "/*") {
        const auto end = s.find("*/", i + 2);
        // An unterminated comment runs to the end of the text, so the loop still finishes.
        i = end == std::string_view::npos ? s.size() : end + 2;
      } else {
        break;
      }
    }
  }
  // A quoted token starting at i with quote character q (doubled q inside); returns its
  // decoded content and moves past it.
  std::optional<std::string> quoted(char q) {
    // On failure i stays where it was, whether the quote is absent or never closed, so a caller
    // can treat the same position in another way.
    if (i >= s.size() || s[i] != q) return std::nullopt;
    std::string out;
    std::size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == q) {
        if (j + 1 < s.size() && s[j + 1] == q) {
          out.push_back(q);
          j += 2;
          continue;
        }
        i = j + 1;
        return out;
      }
      out.push_back(s[j++]);
    }
    return std::nullopt;
  }
};

// Skips one non-identifier token (literal, quoted name, comment or single character) at `i`,
// appending it to `out` unchanged.
std::size_t skip_token(std::string_view s, std::size_t i) {
  const char c = s[i];
  auto until = [&](char close) {
    std::size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == close) {
        // A doubled quote stays inside the token, but brackets have no such escape: the first ]
        // closes the name.
        if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return s.size();
  };
  if (c == '\'' || c == '"' || c == '`') return until(c);
  if (c == '[') return until(']');
  if (s.substr(i, 2) == "--") {
    const auto end = s.find('\n', i);
    // The newline is left for the next token, so a line comment copied to the output still ends
    // where it did.
    return end == std::string_view::npos ? s.size() : end;
  }
  if (s.substr(i, 2) == "/*") {
    const auto end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i + 1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// Words are reported without telling columns from keywords or functions: starts_with(a, 'b') AND c
// yields starts_with, a, AND and c. Repeated names are repeated in the result.
std::vector<std::string> mentioned_names(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      Lexer lx{s, i};
      if (auto name = lx.quoted('"')) {
        out.push_back(*name);
        i = lx.i;
        continue;
      }
    }
    // An unclosed double quote also arrives here, and skip_token then consumes the rest of the
    // text.
    if (!ident_start(c)) {
      i = skip_token(s, i);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && ident_char(static_cast<unsigned char>(s[j]))) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads the call strictly left to right and gives up at the first mismatch, which tells the caller
// to evaluate the predicate some other way.
std::optional<PrefixFilter> parse_prefix_filter(std::string_view s) {
  Lexer lx{s, 0};
  lx.skip_space();
  const std::size_t w = lx.i;
  while (lx.i < s.size() && ident_char(static_cast<unsigned char>(s[lx.i]))) ++lx.i;
  if (!iequals(s.substr(w, lx.i - w), "starts_with")) return std::nullopt;
  lx.skip_space();
  if (lx.i >= s.size() || s[lx.i] != '(') return std::nullopt;
  ++lx.i;
  lx.skip_space();
  PrefixFilter out;
  if (lx.i < s.size() && s[lx.i] == '"') {
    auto name = lx.quoted('"');
    if (!name) return std::nullopt;
    out.column = *name;
  } else if (lx.i < s.size() && ident_start(static_cast<unsigned char>(s[lx.i]))) {
    const std::size_t b = lx.i;
    while (lx.i < s.size() && ident_char(static_cast<unsigned char>(s[lx.i]))) ++lx.i;
    out.column = std::string(s.substr(b, lx.i - b));
  } else {
    return std::nullopt;
  }
  lx.skip_space();
  if (lx.i >= s.size() || s[lx.i] != ',') return std::nullopt;
  ++lx.i;
  lx.skip_space();
  auto lit = lx.quoted('\'');
  if (!lit) return std::nullopt;
  out.prefix = std::move(*lit);
  lx.skip_space();
  if (lx.i >= s.size() || s[lx.i] != ')') return std::nullopt;
  ++lx.i;
  lx.skip_space();
  // Anything left over, such as AND x > 1, means the prefix alone would not express the whole
  // predicate.
  if (lx.i != s.size()) return std::nullopt;
  return out;
}

std::string rewrite_predicate(std::string_view s,
                              const std::function<bool(std::string_view)>& is_text_column) {
  std::string out;
  out.reserve(s.size() + 32);
  std::size_t i = 0;
  char prev = 0;  // last significant character emitted, to leave `x.starts_with` alone
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (const std::size_t p = parameter_end(s, i); p > i) {
      // A parameter is copied whole: what looks like a call inside its suffix is part of its name.
      out.append(s.substr(i, p - i));
      prev = static_cast<char>(c);
      i = p;
      continue;
    }
    if (!ident_start(c)) {
      const std::size_t j = skip_token(s, i);
      out.append(s.substr(i, j - i));
      // Spaces do not update prev, so the dot in "x. starts_with" is still seen.
      if (!std::isspace(c)) prev = static_cast<char>(c);
      i = j;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && ident_char(static_cast<unsigned char>(s[j]))) ++j;
    const std::string_view word = s.substr(i, j - i);
    // A sigil right before the name makes it a parameter (`$starts_with(x)` is one token).
    const bool parameter = i > 0 && (s[i - 1] == '$' || s[i - 1] == '@' || s[i - 1] == ':' || s[i - 1] == '#');
    if (iequals(word, "starts_with") && prev != '.' && !parameter) {
      // A separate lexer looks ahead from the end of the word; i moves only once the whole call
      // has matched.
      Lexer lx{s, j};
      lx.skip_space();
      bool ok = lx.i < s.size() && s[lx.i] == '(';
      std::string column, column_token, literal;
      if (ok) {
        ++lx.i;
        lx.skip_space();
        const std::size_t col_begin = lx.i;
        if (lx.i < s.size() && s[lx.i] == '"') {
          auto name = lx.quoted('"');
          ok = name.has_value();
          if (ok) column = *name;
        } else if (lx.i < s.size() && ident_start(static_cast<unsigned char>(s[lx.i]))) {
          while (lx.i < s.size() && ident_char(static_cast<unsigned char>(s[lx.i]))) ++lx.i;
          column = std::string(s.substr(col_begin, lx.i - col_begin));
        } else {
          ok = false;
        }
        // The column is kept as written, quotes included, for the output, while the decoded name
        // goes to is_text_column.
        column_token = std::string(s.substr(col_begin, lx.i - col_begin));
      }
      if (ok) {
        lx.skip_space();
        ok = lx.i < s.size() && s[lx.i] == ',';
        if (ok) {
          ++lx.i;
          lx.skip_space();
          auto lit = lx.quoted('\'');
          ok = lit.has_value();
          if (ok) literal = *lit;
        }
      }
      if (ok) {
        lx.skip_space();
        ok = lx.i < s.size() && s[lx.i] == ')';
      }
      if (ok && is_text_column(column)) {
        out += "(" + column_token + " >= " + quote(literal);
        // With an empty prefix, or one made of 0xFF bytes, there is no upper bound and the lower
        // one stands alone. Otherwise starts_with(name, 'ab') becomes (name >= 'ab' AND name <
        // 'ac').
        if (auto succ = prefix_successor(literal)) out += " AND " + column_token + " < " + quote(*succ);
        out += ")";
        i = lx.i + 1;
        prev = ')';
        continue;
      }
    }
    // After a failed match just the word is emitted, and scanning resumes right behind it, so the
    // arguments are copied by the ordinary rules.
    out.append(word);
    prev = 'a';
    i = j;
  }
  return out;
}

}  // namespace tolvane::platform::vecdb
