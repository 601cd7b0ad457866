// Fuzz target of the vector database's predicate rewriter. The rewriter turns starts_with calls
// into byte ranges; whenever SQLite takes a predicate (with starts_with as the database's own
// function), it must take the rewritten one too and pick the same rows of a small table. The
// other predicate readers must not crash or trip a sanitizer.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vecdb/predicate.hpp"

namespace {

namespace vecdb = tolvane::platform::vecdb;

// random() and randomblob() made repeatable, so both predicates see the same values.
void fixed_random(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int64(ctx, 7); }
void fixed_blob(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int n = sqlite3_value_int(argv[0]);
  sqlite3_result_zeroblob(ctx, n < 1 ? 1 : n);
}

int stop_long_queries(void* steps) { return ++*static_cast<int*>(steps) > 2000; }

struct Db {
  sqlite3* h = nullptr;
  int steps = 0;
  Db() {
    sqlite3_open(":memory:", &h);
    sqlite3_limit(h, SQLITE_LIMIT_LENGTH, 100000);
    sqlite3_create_function(h, "starts_with", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &vecdb::starts_with_function, nullptr, nullptr);
    sqlite3_create_function(h, "random", 0, SQLITE_UTF8, nullptr, &fixed_random, nullptr, nullptr);
    sqlite3_create_function(h, "randomblob", 1, SQLITE_UTF8, nullptr, &fixed_blob, nullptr, nullptr);
    sqlite3_exec(h,
                 "CREATE TABLE t(path TEXT, name TEXT, kind TEXT, n INTEGER);"
                 "INSERT INTO t VALUES ('/a/', 'a', 'clip', 1), ('/a/b', 'b', 'clip', 2), ('/a', 'it''s', 'image', 3),"
                 "('/b/c', '', 'clip', 4), ('', NULL, NULL, 5), (NULL, 'n', 'clip', 6),"
                 "(CAST(x'2f61ff' AS TEXT), CAST(x'ff' AS TEXT), 'clip', 7), ('/A/', 'B', 'clip', 8)",
                 nullptr, nullptr, nullptr);
    sqlite3_progress_handler(h, 100, &stop_long_queries, &steps);
  }
  ~Db() { sqlite3_close(h); }

  // The rows the predicate picks; none when SQLite refuses it, stops it or it does not finish.
  std::optional<std::vector<std::int64_t>> rows(const std::string& predicate) {
    const std::string sql = "SELECT rowid FROM t WHERE (\n" + predicate + "\n) ORDER BY rowid";
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    steps = 0;
    if (sqlite3_prepare_v2(h, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK || !st) {
      return std::nullopt;
    }
    std::optional<std::vector<std::int64_t>> out;
    if (std::string_view(tail).find_first_not_of(" \t\r\n\f;") == std::string_view::npos) {
      out.emplace();
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) out->push_back(sqlite3_column_int64(st, 0));
      if (rc != SQLITE_DONE) out.reset();
    }
    sqlite3_finalize(st);
    return out;
  }
};

bool is_text_column(std::string_view name) {
  for (std::string_view c : {"path", "name", "kind"}) {
    if (name == c) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string predicate(reinterpret_cast<const char*>(data), size);
  (void)vecdb::mentioned_names(predicate);
  (void)vecdb::parse_prefix_filter(predicate);
  const std::string rewritten = vecdb::rewrite_predicate(predicate, is_text_column);
  if (predicate.find('\0') != std::string::npos) return 0;  // SQL text ends at a NUL

  static Db db;
  const auto before = db.rows(predicate);
  if (!before) return 0;
  const auto after = db.rows(rewritten);
  // A predicate that ran out of steps is left alone; otherwise the rows must agree.
  if (!after && db.steps > 2000) return 0;
  if (!after || *after != *before) __builtin_trap();
  return 0;
}
