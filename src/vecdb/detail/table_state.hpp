// The shared state of a connection and of each of its tables, and the steps on a table that
// queries, writes and the connection share.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vecdb/detail/matrix.hpp"
#include "vecdb/detail/sqlite.hpp"
#include "vecdb/detail/value_index.hpp"
#include "vecdb/detail/vec_file.hpp"
#include "vecdb/predicate.hpp"
#include "vecdb/vecdb.hpp"

namespace tolvane::platform::vecdb {

// Idle readers that keep their page caches (up to 16 MiB each).
constexpr std::size_t kWarmReaders = 2;

struct ConnectionImpl {
  std::string uri;
  std::string db_path;
  std::filesystem::path folder;
  // Settles the vector cache files once writes pause.
  std::thread flusher;
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  bool stopping = false;
  std::mutex write_mu;  // one writer at a time; guards `writer`
  std::unique_ptr<Db> writer;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Db>> pool;
  std::mutex tables_mu;
  std::unordered_map<std::int64_t, std::shared_ptr<TableState>> tables;

  // A reader connection, returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(ConnectionImpl* c, std::unique_ptr<Db> db) : c_(c), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (db_) {
        std::lock_guard lock(c_->pool_mu);
        // The pool grows to the most readers ever busy at once; only the first few idle ones
        // (the ones handed out first) keep their page caches, so the caches have a total bound.
        if (c_->pool.size() >= kWarmReaders) sqlite3_db_release_memory(db_->h());
        c_->pool.push_back(std::move(db_));
      }
    }
    Db& operator*() { return *db_; }
    Db* operator->() { return db_.get(); }

   private:
    ConnectionImpl* c_;
    std::unique_ptr<Db> db_;
  };

  Result<Lease> reader() {
    {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        auto db = std::move(pool.back());
        pool.pop_back();
        return Lease(this, std::move(db));
      }
    }
    TOLVANE_TRY_ASSIGN(auto db, Db::open(db_path, false));
    return Lease(this, std::move(db));
  }
};

struct TableState {
  std::shared_ptr<ConnectionImpl> conn;
  std::int64_t id = 0;
  std::string name;
  Schema schema;
  std::string data;     // quoted name of the scalar table
  std::string vectors;  // quoted name of the vector table
  std::string garbage;  // quoted name of the table of rowids whose vectors await optimize()
  std::vector<int> vector_fields;
  std::atomic<bool> dropped{false};
  std::uint64_t serial = 0;  // unique among the table states of this process

  // Guards the matrices: shared by searches, exclusive for loading and for a writer's commit
  // plus the matching matrix update, so a search never sees SQLite and the matrix disagree.
  std::shared_mutex mu;
  bool loaded = false;
  std::int64_t generation = -1;
  std::vector<Matrix> matrices;  // parallel to vector_fields
  std::vector<std::unique_ptr<VecFile>> files;  // parallel to vector_fields
  std::mutex settle_mu;  // one settle at a time (settling runs under the shared lock)
  // Goes up whenever slots change meaning (a load or a compaction); guarded by `mu`.
  std::uint64_t layout = 0;
  // Commits of this process, updates included (which leave the generation alone).
  std::atomic<std::uint64_t> writes{0};

  // Answers kept until the table changes: unfiltered and distinct counts.
  struct Stamp {
    std::int64_t generation = -1;
    std::uint64_t writes = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::mutex cache_mu;
  std::unordered_map<std::string, std::pair<Stamp, std::int64_t>> counts;  // "" is the row count

  // In-memory indexes of text columns that prefix filters of searches name. Built under the
  // shared lock (one at a time, `value_mu`), changed in place only under the exclusive one.
  std::mutex value_mu;
  std::vector<std::shared_ptr<ValueIndex>> value_indexes;

  // Text columns with an SQLite index. An index is made the first time a predicate names the
  // column, so a table pays index upkeep only for the columns it is filtered by.
  std::mutex index_mu;
  std::vector<bool> indexed;

  std::string index_sql(std::size_t field) const {
    return "CREATE INDEX IF NOT EXISTS " +
           quote_ident("d" + std::to_string(id) + "_" + std::to_string(field)) + " ON " + data +
           " (" + quote_ident(schema.fields()[field].name) + ")";
  }
  // Text columns named in the predicate that have no index yet.
  std::vector<std::size_t> missing_indexes(std::string_view predicate) {
    std::vector<std::size_t> out;
    if (predicate.empty()) return out;
    std::lock_guard lock(index_mu);
    for (const auto& name : mentioned_names(predicate))
      for (std::size_t i = 0; i < schema.size(); ++i)
        if (schema.fields()[i].type == DataType::Utf8 && !indexed[i] &&
            iequals(schema.fields()[i].name, name) &&
            std::find(out.begin(), out.end(), i) == out.end())
          out.push_back(i);
    return out;
  }
  void mark_indexed(const std::vector<std::size_t>& fields) {
    std::lock_guard lock(index_mu);
    for (auto i : fields) indexed[i] = true;
  }

  bool is_text_column(std::string_view c) const {
    const Field* f = schema.field(c);
    return f && f->type == DataType::Utf8;
  }
  std::string where(std::string_view predicate) const {
    if (predicate.empty()) return "";
    return " WHERE (" +
           rewrite_predicate(predicate, [this](std::string_view c) { return is_text_column(c); }) +
           ")";
  }
  Status check() const {
    if (dropped) return fail("table '" + name + "' was dropped");
    return {};
  }
  int vector_slot(int field) const {
    for (std::size_t i = 0; i < vector_fields.size(); ++i)
      if (vector_fields[i] == field) return static_cast<int>(i);
    return -1;
  }
};

Result<std::int64_t> read_generation(Db& db, std::int64_t id);

// Makes the matrices current; the caller holds `t.mu` exclusively.
Status ensure_loaded(TableState& t);

// Settles the cache files of a table whose writes paused (or of every table when `all`).
void settle_files(TableState& t, bool all);

// Appends a batch inside the caller's write transaction; returns the rowids given.
Result<std::vector<std::int64_t>> insert_rows(TableState& t, Db& db, const RecordBatch& batch);

Status bump_generation(Db& db, std::int64_t id);

// Creates the indexes of text columns that `predicate` names, outside any transaction.
void ensure_indexes(TableState& t, std::string_view predicate, bool caller_holds_writer);

}  // namespace tolvane::platform::vecdb
