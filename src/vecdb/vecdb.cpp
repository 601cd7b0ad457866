// Storage layout, in one SQLite database (`index.sqlite`, WAL, synchronous=FULL):
//   _catalog(id, name, schema JSON, generation, index_column)  one row per table
//   d<id>   the scalar columns (STRICT, NOT NULL where the field is not nullable), keyed by
//           rowid; a text column gets an index the first time a predicate names it, so that
//           `=`, `IN` and prefix ranges are index lookups and unfiltered columns cost nothing
//   v<id>   the vector columns as little-endian float32 BLOBs, same rowid; a deleted row's
//           vectors stay until optimize() (each fills most of a page, so removing them at once
//           would rewrite a page per row), listed in g<id>
// `generation` goes up in the transaction of every append or delete. Each process keeps, per
// vector column, an in-memory matrix loaded on first search and kept in step by its own writes;
// a generation that differs from the matrix's (a write by another process) reloads it.
//
// Nearest-neighbour search is an exact multi-threaded scan (AVX2/FMA when available). A filter
// is resolved by SQLite to a rowid set and only those rows are scanned, block by block while
// SQLite still lists them, so a filtered search returns the true nearest matching rows. A lone
// `starts_with` on a text column (the folder filter) is answered from an in-memory index of the
// column's values instead, built on the first such search and kept in step by this process's
// appends and deletes.
// `create_index` records the column and loads its matrix: up to about 1M x 768 the exact scan
// is both faster to keep current and exact (recall 1.0), which an approximate graph index is not.
//
// Each matrix is mirrored in a cache file `v<id>_<field>.vec` beside the database (see
// VecFile), checked against the generation in SQLite, so that opening a large table maps its
// vectors instead of decoding every BLOB. SQLite stays the only source of truth: a missing,
// stale or damaged file only costs a slower load, after which it is rewritten.
//
// Where the parts live: sqlite.cpp wraps SQLite, detail/matrix.hpp holds the matrices and
// vec_file.cpp their cache files, scan.cpp the scans, value_index.cpp the value indexes,
// detail/table_state.hpp the state of connections and tables that the others share, table.cpp
// the writes and upkeep of tables, query.cpp the queries, and this file the catalogue and the
// connections.
#include "vecdb/vecdb.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "vecdb/detail/table_state.hpp"

namespace tolvane::platform::vecdb {

namespace {

using util::json;

std::string schema_to_json(const Schema& schema) {
  json fields = json::array();
  for (const auto& f : schema.fields())
    fields.push_back({{"name", f.name},
                      {"type", std::string(type_name(f.type))},
                      {"nullable", f.nullable},
                      {"list_size", f.list_size}});
  return fields.dump();
}

Result<Schema> schema_from_json(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return fail("damaged table catalogue");
  std::vector<Field> fields;
  for (const auto& f : j) {
    if (!f.is_object() || !f.contains("name") || !f.contains("type")) return fail("damaged table catalogue");
    Field field;
    field.name = f.value("name", "");
    const std::string t = f.value("type", "");
    bool known = false;
    for (DataType d : {DataType::Utf8, DataType::Float64, DataType::Float32, DataType::Int64,
                       DataType::Bool, DataType::FixedSizeList})
      if (type_name(d) == t) {
        field.type = d;
        known = true;
      }
    if (!known) return fail("damaged table catalogue: unknown type " + t);
    field.nullable = f.value("nullable", false);
    field.list_size = f.value("list_size", 0);
    fields.push_back(std::move(field));
  }
  return Schema(std::move(fields));
}

std::string sql_type(DataType t) {
  switch (t) {
    case DataType::Utf8: return "TEXT";
    case DataType::Float64:
    case DataType::Float32: return "REAL";
    case DataType::Int64:
    case DataType::Bool: return "INTEGER";
    case DataType::FixedSizeList: return "BLOB";
  }
  return "ANY";
}

Status validate_schema(const Schema& schema) {
  if (schema.size() == 0) return fail("a table needs at least one column");
  for (std::size_t i = 0; i < schema.size(); ++i) {
    const Field& f = schema.fields()[i];
    if (f.name.empty()) return fail("a column needs a name");
    if (f.name.find('\0') != std::string::npos) return fail("column names cannot hold NUL");
    if (iequals(f.name, "rowid") || iequals(f.name, "oid") || iequals(f.name, "_rowid_") ||
        iequals(f.name, kDistanceColumn))
      return fail("column name '" + f.name + "' is reserved");
    if (f.type == DataType::Float32) return fail("column '" + f.name + "': Float32 columns are not stored");
    if (f.type == DataType::FixedSizeList && (f.list_size <= 0 || f.list_size > 65536))
      return fail("vector column '" + f.name + "' needs a width between 1 and 65536");
    for (std::size_t j = 0; j < i; ++j)
      if (iequals(schema.fields()[j].name, f.name))
        return fail("duplicate column name '" + f.name + "'");
  }
  return {};
}

}  // namespace

// ---- Connection ----

Connection::Connection() : impl_(std::make_shared<ConnectionImpl>()) {}

Connection::~Connection() {
  {
    std::lock_guard lock(impl_->flush_mu);
    impl_->stopping = true;
  }
  impl_->flush_cv.notify_all();
  if (impl_->flusher.joinable()) impl_->flusher.join();
  std::vector<std::shared_ptr<TableState>> tables;
  {
    std::lock_guard lock(impl_->tables_mu);
    for (auto& [id, t] : impl_->tables) tables.push_back(t);
    impl_->tables.clear();  // breaks the table -> connection reference cycle
  }
  for (auto& t : tables) settle_files(*t, true);
}

Result<std::shared_ptr<Connection>> Connection::open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  std::shared_ptr<Connection> conn(new Connection);
  ConnectionImpl& c = *conn->impl_;
  c.uri = folder.string();
  c.folder = folder;
  c.db_path = (folder / "index.sqlite").string();
  TOLVANE_TRY_ASSIGN(auto writer, Db::open(c.db_path, true));
  c.writer = std::move(writer);
  TOLVANE_TRY(c.writer->exec(
      "CREATE TABLE IF NOT EXISTS _catalog (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "name TEXT NOT NULL UNIQUE, schema TEXT NOT NULL, generation INTEGER NOT NULL DEFAULT 0, "
      "index_column TEXT)"));
  c.flusher = std::thread([impl = conn->impl_.get()] {
    std::unique_lock lock(impl->flush_mu);
    while (!impl->stopping) {
      impl->flush_cv.wait_for(lock, std::chrono::milliseconds(500));
      if (impl->stopping) break;
      lock.unlock();
      std::vector<std::shared_ptr<TableState>> tables;
      {
        std::lock_guard tl(impl->tables_mu);
        for (auto& [id, t] : impl->tables) tables.push_back(t);
      }
      for (auto& t : tables) settle_files(*t, false);
      lock.lock();
    }
  });
  return conn;
}

const std::string& Connection::uri() const { return impl_->uri; }

Result<std::vector<std::string>> Connection::table_names() {
  TOLVANE_TRY_ASSIGN(auto db, impl_->reader());
  TOLVANE_TRY_ASSIGN(auto st, db->cached("SELECT name FROM _catalog ORDER BY id"));
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
  if (rc != SQLITE_DONE) return fail(db->err());
  return names;
}

namespace {

// The shared state of table `id`; a new one reads which text columns have indexes from `db`.
std::shared_ptr<TableState> state_for(const std::shared_ptr<ConnectionImpl>& c, Db* db,
                                      std::int64_t id, std::string name, Schema schema) {
  std::lock_guard lock(c->tables_mu);
  auto& slot = c->tables[id];
  if (!slot) {
    static std::atomic<std::uint64_t> serials{0};
    slot = std::make_shared<TableState>();
    slot->serial = ++serials;
    slot->conn = c;
    slot->id = id;
    slot->name = std::move(name);
    slot->data = quote_ident("d" + std::to_string(id));
    slot->vectors = quote_ident("v" + std::to_string(id));
    slot->garbage = quote_ident("g" + std::to_string(id));
    for (std::size_t i = 0; i < schema.size(); ++i)
      if (schema.fields()[i].type == DataType::FixedSizeList)
        slot->vector_fields.push_back(static_cast<int>(i));
    slot->indexed.assign(schema.size(), false);
    slot->schema = std::move(schema);
    if (db) {
      const std::string prefix = "d" + std::to_string(id) + "_";
      auto st = db->cached("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?");
      if (st) {
        const std::string table = "d" + std::to_string(id);
        sqlite3_bind_text(st->get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(st->get()) == SQLITE_ROW) {
          const std::string index = reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
          if (index.rfind(prefix, 0) != 0) continue;
          const std::size_t field = std::strtoul(index.c_str() + prefix.size(), nullptr, 10);
          if (field < slot->indexed.size()) slot->indexed[field] = true;
        }
      }
    }
  }
  return slot;
}

Result<std::int64_t> find_table(Db& db, std::string_view name) {
  TOLVANE_TRY_ASSIGN(auto st, db.cached("SELECT id FROM _catalog WHERE name = ?"));
  sqlite3_bind_text(st.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return fail("Table '" + std::string(name) + "' was not found");
  if (rc != SQLITE_ROW) return fail(db.err());
  return static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 0));
}

}  // namespace

Result<Table> Connection::open_table(std::string_view name) {
  TOLVANE_TRY_ASSIGN(auto db, impl_->reader());
  TOLVANE_TRY_ASSIGN(auto st, db->cached("SELECT id, schema FROM _catalog WHERE name = ?"));
  sqlite3_bind_text(st.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return fail("Table '" + std::string(name) + "' was not found");
  if (rc != SQLITE_ROW) return fail(db->err());
  const std::int64_t id = sqlite3_column_int64(st.get(), 0);
  TOLVANE_TRY_ASSIGN(auto schema, schema_from_json(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1))));
  return Table(state_for(impl_, &*db, id, std::string(name), std::move(schema)));
}

Result<Table> Connection::create_table(std::string_view name, const Schema& schema,
                                       const std::optional<RecordBatch>& first) {
  if (name.empty()) return fail("a table needs a name");
  TOLVANE_TRY(validate_schema(schema));
  std::lock_guard w(impl_->write_mu);
  Db& db = *impl_->writer;
  Txn txn(db);
  TOLVANE_TRY(txn.begin(true));
  if (find_table(db, name).ok()) return fail("Table '" + std::string(name) + "' already exists");
  std::int64_t id;
  {
    TOLVANE_TRY_ASSIGN(auto st, db.cached("INSERT INTO _catalog (name, schema) VALUES (?, ?)"));
    const std::string js = schema_to_json(schema);
    sqlite3_bind_text(st.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, js.data(), static_cast<int>(js.size()), SQLITE_TRANSIENT);
    TOLVANE_TRY(db.run(st.get()));
    id = sqlite3_last_insert_rowid(db.h());
  }
  const std::string d = quote_ident("d" + std::to_string(id));
  std::string cols, vcols;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    const Field& f = schema.fields()[i];
    const std::string def =
        quote_ident(f.name) + " " + sql_type(f.type) + (f.nullable ? "" : " NOT NULL");
    if (f.type == DataType::FixedSizeList) {
      vcols += ", " + def;
      continue;
    }
    cols += (cols.empty() ? "" : ", ") + def;
  }
  if (cols.empty()) cols = "\"__vecdb_none\" INTEGER";
  TOLVANE_TRY(db.exec("CREATE TABLE " + d + " (" + cols + ") STRICT"));
  if (!vcols.empty()) {
    TOLVANE_TRY(db.exec("CREATE TABLE " + quote_ident("v" + std::to_string(id)) +
                        " (rowid INTEGER PRIMARY KEY" + vcols + ") STRICT"));
    TOLVANE_TRY(db.exec("CREATE TABLE " + quote_ident("g" + std::to_string(id)) +
                        " (rowid INTEGER PRIMARY KEY) STRICT"));
  }
  auto state = state_for(impl_, nullptr, id, std::string(name), schema);
  auto forget = [&] {
    std::lock_guard lock(impl_->tables_mu);
    impl_->tables.erase(id);
  };
  if (first && first->num_rows() > 0) {
    auto rows = insert_rows(*state, db, *first);
    if (!rows) {
      forget();
      return std::move(rows).take_error();
    }
    if (auto st = bump_generation(db, id); !st.ok()) {
      forget();
      return std::move(st).take_error();
    }
  }
  if (auto st = txn.commit(); !st.ok()) {
    forget();
    return std::move(st).take_error();
  }
  return Table(std::move(state));
}

Status Connection::drop_table(std::string_view name) {
  std::lock_guard w(impl_->write_mu);
  Db& db = *impl_->writer;
  Txn txn(db);
  TOLVANE_TRY(txn.begin(true));
  TOLVANE_TRY_ASSIGN(auto id, find_table(db, name));
  TOLVANE_TRY(db.exec("DROP TABLE IF EXISTS " + quote_ident("d" + std::to_string(id))));
  TOLVANE_TRY(db.exec("DROP TABLE IF EXISTS " + quote_ident("v" + std::to_string(id))));
  TOLVANE_TRY(db.exec("DROP TABLE IF EXISTS " + quote_ident("g" + std::to_string(id))));
  {
    TOLVANE_TRY_ASSIGN(auto st, db.cached("DELETE FROM _catalog WHERE id = ?"));
    sqlite3_bind_int64(st.get(), 1, id);
    TOLVANE_TRY(db.run(st.get()));
  }
  TOLVANE_TRY(txn.commit());
  std::lock_guard lock(impl_->tables_mu);
  auto it = impl_->tables.find(id);
  if (it != impl_->tables.end()) {
    std::unique_lock tl(it->second->mu);
    it->second->dropped = true;
    it->second->files.clear();
    tl.unlock();
    impl_->tables.erase(it);
  }
  // Cache files of the table (also those of another connection's making).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(impl_->folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("v" + std::to_string(id) + "_", 0) == 0) std::filesystem::remove(entry.path(), ec);
  }
  return {};
}

}  // namespace tolvane::platform::vecdb
