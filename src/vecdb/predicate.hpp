// Predicate text handling: `starts_with(column, 'prefix')` on a text column becomes a byte
// range that SQLite answers from the column's index (LIKE could not use one, and it misreads
// `_` and `%`).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_context;
struct sqlite3_value;

namespace tolvane::platform::vecdb {

// The SQL function starts_with(text, prefix) of every connection: a byte-wise prefix test, null
// when either side is null. The rewritten ranges below answer the same.
void starts_with_function(sqlite3_context* ctx, int argc, sqlite3_value** argv);

// The smallest byte string greater than every string that starts with `prefix`; none when
// there is no such string (the prefix is empty or all 0xFF bytes).
std::optional<std::string> prefix_successor(std::string_view prefix);

// Rewrites each `starts_with(<column>, '<literal>')` call whose column satisfies `is_text_column`
// into `(<column> >= '<literal>' AND <column> < '<successor>')`. Everything else, including
// string literals, quoted names and comments, passes unchanged.
std::string rewrite_predicate(std::string_view predicate,
                              const std::function<bool(std::string_view)>& is_text_column);

// A predicate that is exactly one `starts_with(<column>, '<literal>')` call (spaces and
// comments around it allowed): the column's name and the prefix.
struct PrefixFilter {
  std::string column;
  std::string prefix;
};
std::optional<PrefixFilter> parse_prefix_filter(std::string_view predicate);

// Names (bare or double-quoted) that occur in the predicate outside literals and comments.
std::vector<std::string> mentioned_names(std::string_view predicate);

}  // namespace tolvane::platform::vecdb
