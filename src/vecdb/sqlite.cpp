// The SQLite layer of the vector database.
#include "vecdb/detail/sqlite.hpp"

#include <cctype>

#include "vecdb/predicate.hpp"

namespace tolvane::platform::vecdb {

namespace {

constexpr int kBusyTimeoutMs = 60000;

}  // namespace

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Db::~Db() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  if (h_) sqlite3_close_v2(h_);
}

Result<std::unique_ptr<Db>> Db::open(const std::string& path, bool writer) {
  // SQLite's memory statistics take one process-wide mutex on every allocation and free, and
  // concurrent searches on separate readers then queue on it. Nothing here reads them. The
  // switch only takes before SQLite initialises; if something else started it first, the
  // statistics stay on, which is only slower.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;  // a failed initialisation fails the open below
  auto db = std::unique_ptr<Db>(new Db);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db->h_, flags, nullptr) != SQLITE_OK) {
    std::string msg = db->h_ ? sqlite3_errmsg(db->h_) : "out of memory";
    return fail(msg);
  }
  sqlite3_extended_result_codes(db->h_, 0);
  sqlite3_busy_timeout(db->h_, kBusyTimeoutMs);
  sqlite3_create_function(db->h_, "starts_with", 2,
                          SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                          &starts_with_function, nullptr, nullptr);
  if (writer) {
    // 16 KiB pages hold several vectors each (a 768-float BLOB would fill three quarters of
    // a 4 KiB page, a 1152-float one would overflow it); only effective on a new database.
    TOLVANE_TRY(db->exec("PRAGMA page_size=16384"));
    TOLVANE_TRY(db->exec("PRAGMA journal_mode=WAL"));
  }
  TOLVANE_TRY(db->exec("PRAGMA synchronous=FULL"));
  // Page cache per connection (KiB): the writer's covers index upkeep of large appends.
  TOLVANE_TRY(db->exec(writer ? "PRAGMA cache_size=-65536" : "PRAGMA cache_size=-16384"));
  TOLVANE_TRY(db->exec("PRAGMA temp_store=MEMORY"));
  return db;
}

Status Db::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : err();
    sqlite3_free(msg);
    return fail(text);
  }
  return {};
}

Result<Stmt> Db::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(h_, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      return fail(err());
    it = cache_.emplace(sql, s).first;
  }
  return Stmt(it->second, false);
}

Result<Stmt> Db::prepare(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(h_, sql.c_str(), static_cast<int>(sql.size()), &s, &tail) !=
      SQLITE_OK)
    return fail(err());
  Stmt stmt(s, true);
  if (!s) return fail("empty statement");
  while (tail && *tail && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
  if (tail && *tail) return fail("unexpected text after the predicate: " + std::string(tail));
  return stmt;
}

Status Db::run(sqlite3_stmt* s) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(err());
  return {};
}

}  // namespace tolvane::platform::vecdb
