// The SQLite layer of the vector database: prepared statements, connections with their
// statement cache, transactions, and the quoting of names.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vecdb/vecdb.hpp"

namespace tolvane::platform::vecdb {

// `name` as a double-quoted SQL identifier.
std::string quote_ident(std::string_view name);

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// A prepared statement, finalized on destruction unless it belongs to a connection's cache.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* s, bool owned) : s_(s), owned_(owned) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (!s_) return;
    if (owned_) sqlite3_finalize(s_);
    else {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool owned_ = true;
};

class Db {
 public:
  ~Db();

  static Result<std::unique_ptr<Db>> open(const std::string& path, bool writer);

  sqlite3* h() const { return h_; }
  std::string err() const { return sqlite3_errmsg(h_); }

  Status exec(const std::string& sql);

  // A statement kept for the connection's life (fixed SQL texts only).
  Result<Stmt> cached(const std::string& sql);

  // A one-off statement (SQL that embeds a predicate). Text after the first statement is
  // refused, so a predicate cannot smuggle in a second statement.
  Result<Stmt> prepare(const std::string& sql);

  // Steps a statement that returns no rows (or whose rows are ignored).
  Status run(sqlite3_stmt* s);

 private:
  Db() = default;
  sqlite3* h_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Ends a transaction: ROLLBACK unless commit() succeeded.
class Txn {
 public:
  explicit Txn(Db& db) : db_(db) {}
  ~Txn() {
    if (open_) sqlite3_exec(db_.h(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status begin(bool write) {
    TOLVANE_TRY(db_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"));
    open_ = true;
    return {};
  }
  Status commit() {
    auto st = db_.exec("COMMIT");
    if (st.ok()) open_ = false;
    return st;
  }

 private:
  Db& db_;
  bool open_ = false;
};

}  // namespace tolvane::platform::vecdb
