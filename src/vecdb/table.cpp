// Tables: loading their matrices, writes that keep the matrices, their cache files and the
// value indexes in step, counts, versions and upkeep.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vecdb/detail/table_state.hpp"

namespace tolvane::platform::vecdb {

// Runs on the connection it is given, so inside a caller's transaction it returns the generation
// of that snapshot. A missing catalogue row is reported as a dropped table, apart from real SQLite
// errors.
Result<std::int64_t> read_generation(Db& db, std::int64_t id) {
  TOLVANE_TRY_ASSIGN(auto st, db.cached("SELECT generation FROM _catalog WHERE id = ?"));
  sqlite3_bind_int64(st.get(), 1, id);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 0));
  if (rc == SQLITE_DONE) return fail("table was dropped");
  return fail(db.err());
}

namespace {

// Loads every vector column of the table from `db` (inside the caller's read transaction).
Status load_matrices(TableState& t, Db& db) {
  // Filled apart from the table and moved in only after the last row, so an error half way leaves
  // t.matrices as it was.
  std::vector<Matrix> mats(t.vector_fields.size());
  if (!t.vector_fields.empty()) {
    std::string sql = "SELECT rowid";
    for (std::size_t i = 0; i < t.vector_fields.size(); ++i) {
      mats[i].width = static_cast<std::size_t>(t.schema.fields()[t.vector_fields[i]].list_size);
      sql += ", " + quote_ident(t.schema.fields()[t.vector_fields[i]].name);
    }
    // Only vectors whose row exists (deleted rows leave theirs until optimize()).
    sql += " FROM " + t.vectors + " AS v WHERE EXISTS (SELECT 1 FROM " + t.data +
           " AS d WHERE d.rowid = v.rowid) ORDER BY rowid";
    // Ascending rowids matter beyond tidiness: StreamingSlotScan::add finds a row's slot by binary
    // search over the matrix's rowids.
    TOLVANE_TRY_ASSIGN(auto st, db.prepare(sql));
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      const std::int64_t rowid = sqlite3_column_int64(st.get(), 0);
      for (std::size_t i = 0; i < mats.size(); ++i) {
        // Result column 0 is the rowid, so the vector of matrix i is in column i + 1.
        const void* blob = sqlite3_column_blob(st.get(), static_cast<int>(i + 1));
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), static_cast<int>(i + 1)));
        // A width of 768 needs exactly 3,072 bytes. A NULL reads as 0 bytes and is refused here
        // too, before append would read from a null pointer.
        if (bytes != mats[i].width * sizeof(float)) return fail("damaged vector of row " + std::to_string(rowid));
        mats[i].append(rowid, static_cast<const float*>(blob));
      }
    }
    if (rc != SQLITE_DONE) return fail(db.err());
  }
  t.matrices = std::move(mats);
  return {};
}

}  // namespace

Status ensure_loaded(TableState& t) {
  TOLVANE_TRY_ASSIGN(auto db, t.conn->reader());
  Txn txn(*db);
  TOLVANE_TRY(txn.begin(false));
  TOLVANE_TRY_ASSIGN(auto gen, read_generation(*db, t.id));
  if (t.loaded && t.generation == gen) return {};
  // Cleared before anything can fail: an error below then leaves the table marked as not loaded,
  // and the next call tries again.
  t.loaded = false;
  // The file objects are made once and kept over reloads. Table 7 with a vector column at schema
  // position 2 gets "v7_2.vec".
  if (t.files.empty()) {
    for (int f : t.vector_fields) {
      auto file = std::make_unique<VecFile>();
      file->path = (t.conn->folder / ("v" + std::to_string(t.id) + "_" + std::to_string(f) + ".vec")).string();
      file->width = static_cast<std::size_t>(t.schema.fields()[f].list_size);
      t.files.push_back(std::move(file));
    }
  }
  // All or nothing: if one file cannot be opened or does not load at this generation, every matrix
  // is read from SQLite and those already loaded are thrown away. A table without vector columns
  // also takes the SQLite path, which then just leaves it with no matrices.
  bool from_files = !t.files.empty();
  std::vector<Matrix> mats(t.files.size());
  for (std::size_t i = 0; i < t.files.size() && from_files; ++i)
    from_files = t.files[i]->open() && t.files[i]->load(mats[i], gen);
  if (from_files) {
    t.matrices = std::move(mats);
  } else {
    TOLVANE_TRY(load_matrices(t, *db));
    for (auto& f : t.files) {
      // The files did not serve this generation, so each is marked to be written afresh by
      // settle_files; the time stamp makes that wait until writes have been quiet for a while.
      f->needs_snapshot = true;
      f->last_write = std::chrono::steady_clock::now();
    }
  }
  t.generation = gen;
  t.loaded = true;
  // A reload may place rows in other slots than before. The new layout number makes commit_in_step
  // drop value indexes that still hold the old slots.
  ++t.layout;
  return txn.commit();
}

// Writes pending changes of the matrices to their cache files. The shared lock is enough, as the
// matrices are only read, and it lets searches go on; settle_mu keeps two settling threads off the
// same file. t.mu is taken first, then settle_mu.
void settle_files(TableState& t, bool all) {
  std::shared_lock lock(t.mu);
  std::lock_guard settling(t.settle_mu);
  if (!t.loaded || t.dropped) return;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    VecFile& f = *t.files[i];
    // With `all` false, a file written to 0.4 s ago is left for a later call, so a burst of writes
    // is settled once at its end. With `all` true the age does not count.
    if ((f.dirty || f.needs_snapshot) && (all || now - f.last_write > std::chrono::seconds(1)))
      f.settle(t.matrices[i], t.generation);
  }
}

namespace {

// Binds one cell to the 1-based parameter `pos`. Text and vectors are bound as SQLITE_STATIC,
// without a copy, so the column must stay alive and unchanged until the statement has been
// stepped.
void bind_value(sqlite3_stmt* s, int pos, const Column& c, std::size_t row) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // Vectors lie end to end in one float array: row 3 of width 4 starts at float 12 and is
        // bound as 16 bytes. No null check is made for them.
        if constexpr (std::is_same_v<A, FixedSizeListArray>) {
          sqlite3_bind_blob(s, pos, a.values.data() + row * a.list_size,
                            static_cast<int>(a.list_size * sizeof(float)), SQLITE_STATIC);
        } else {
          if (a.is_null(row)) {
            sqlite3_bind_null(s, pos);
          } else if constexpr (std::is_same_v<A, Utf8Array>) {
            sqlite3_bind_text(s, pos, a.values[row].data(), static_cast<int>(a.values[row].size()),
                              SQLITE_STATIC);
          } else if constexpr (std::is_same_v<A, Float64Array> || std::is_same_v<A, Float32Array>) {
            sqlite3_bind_double(s, pos, a.values[row]);
          } else {
            // Whatever type is left goes in as a 64-bit integer.
            sqlite3_bind_int64(s, pos, static_cast<sqlite3_int64>(a.values[row]));
          }
        }
      },
      c);
}

}  // namespace

// Checks the whole batch against the table's schema before the first insert, then writes scalars
// and vectors to their two tables under the same rowid. The caller must have a write transaction
// open and must not commit it on failure, since rows inserted before the failing one are still in
// it. The result lists the rowids in batch order.
Result<std::vector<std::int64_t>> insert_rows(TableState& t, Db& db, const RecordBatch& batch) {
  const Schema& bs = batch.schema();
  if (bs.size() != t.schema.size())
    return fail("the batch has " + std::to_string(bs.size()) + " columns, table '" + t.name +
                "' has " + std::to_string(t.schema.size()));
  for (std::size_t i = 0; i < bs.size(); ++i) {
    const Field& want = t.schema.fields()[i];
    const Field& got = bs.fields()[i];
    if (got.name != want.name)
      return fail("column " + std::to_string(i + 1) + " of the batch is '" + got.name +
                  "', table '" + t.name + "' has '" + want.name + "'");
    if (got.type != want.type)
      return fail("column '" + want.name + "' is " + std::string(type_name(got.type)) +
                  " in the batch, " + std::string(type_name(want.type)) + " in the table");
    if (want.type == DataType::FixedSizeList && got.list_size != want.list_size)
      return fail("vector column '" + want.name + "' has width " + std::to_string(want.list_size) +
                  "; the batch holds vectors of width " + std::to_string(got.list_size));
    // A batch column merely declared nullable is accepted for a non-nullable table column, as long
    // as it holds no null; only then is the scan of its validity needed.
    if (!want.nullable && got.nullable) {
      const Column& c = batch.column(i);
      bool has_null = false;
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (!std::is_same_v<A, FixedSizeListArray>)
              for (auto v : a.validity) has_null |= v == 0;
          },
          c);
      if (has_null) return fail("column '" + want.name + "' is not nullable but the batch holds a null");
    }
    // SQLite stores a bound NaN as NULL, so the value would silently come back as missing.
    if (want.type == DataType::Float64) {
      const auto& a = std::get<Float64Array>(batch.column(i));
      for (std::size_t r = 0; r < a.size(); ++r)
        if (a.is_valid(r) && std::isnan(a.values[r]))
          return fail("column '" + want.name + "' cannot store NaN");
    }
  }
  std::vector<std::int64_t> rowids;
  if (batch.num_rows() == 0) return rowids;

  // With 5 as the highest rowid among the rows and 9 among the vectors, the next is 10; with both
  // empty it is 1. The coalesce calls are needed because SQLite's two-argument max() is NULL as
  // soon as one side is.
  std::int64_t next = 1;
  {
    // Vectors of deleted rows may linger until optimize(); never reuse their rowids.
    TOLVANE_TRY_ASSIGN(auto st, db.cached(
                          t.vector_fields.empty()
                              ? "SELECT coalesce(max(rowid), 0) + 1 FROM " + t.data
                              : "SELECT max(coalesce((SELECT max(rowid) FROM " + t.data +
                                    "), 0), coalesce((SELECT max(rowid) FROM " + t.vectors + "), 0)) + 1"));
    if (sqlite3_step(st.get()) != SQLITE_ROW) return fail(db.err());
    next = sqlite3_column_int64(st.get(), 0);
  }
  // Parameter 1 of both statements is the rowid, which is why column j is bound at position j + 2
  // below.
  std::string cols = "rowid", marks = "?";
  std::string vcols = "rowid", vmarks = "?";
  std::vector<int> scalar;
  for (std::size_t i = 0; i < t.schema.size(); ++i) {
    if (t.schema.fields()[i].type == DataType::FixedSizeList) {
      vcols += ", " + quote_ident(t.schema.fields()[i].name);
      vmarks += ", ?";
    } else {
      cols += ", " + quote_ident(t.schema.fields()[i].name);
      marks += ", ?";
      scalar.push_back(static_cast<int>(i));
    }
  }
  TOLVANE_TRY_ASSIGN(auto ins, db.cached("INSERT INTO " + t.data + " (" + cols + ") VALUES (" + marks + ")"));
  std::optional<Stmt> vins;
  if (!t.vector_fields.empty()) {
    TOLVANE_TRY_ASSIGN(auto v, db.cached("INSERT INTO " + t.vectors + " (" + vcols + ") VALUES (" + vmarks + ")"));
    vins.emplace(std::move(v));
  }
  rowids.reserve(batch.num_rows());
  for (std::size_t r = 0; r < batch.num_rows(); ++r) {
    const std::int64_t rowid = next + static_cast<std::int64_t>(r);
    sqlite3_stmt* s = ins.get();
    // The same statement serves every row, and SQLite refuses new bindings on one that has been
    // stepped but not reset.
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, rowid);
    for (std::size_t j = 0; j < scalar.size(); ++j)
      bind_value(s, static_cast<int>(j + 2), batch.column(scalar[j]), r);
    if (sqlite3_step(s) != SQLITE_DONE) return fail(db.err());
    if (vins) {
      sqlite3_stmt* v = vins->get();
      sqlite3_reset(v);
      sqlite3_bind_int64(v, 1, rowid);
      // The names in vcols were gathered in schema order, so this pairing relies on
      // t.vector_fields being in that order too.
      for (std::size_t j = 0; j < t.vector_fields.size(); ++j)
        bind_value(v, static_cast<int>(j + 2), batch.column(t.vector_fields[j]), r);
      if (sqlite3_step(v) != SQLITE_DONE) return fail(db.err());
    }
    rowids.push_back(rowid);
  }
  return rowids;
}

// Belongs in the same transaction as the rows it accounts for, and exactly once per transaction:
// commit_in_step adds one to the in-memory generation to match.
Status bump_generation(Db& db, std::int64_t id) {
  TOLVANE_TRY_ASSIGN(auto st, db.cached("UPDATE _catalog SET generation = generation + 1 WHERE id = ?"));
  sqlite3_bind_int64(st.get(), 1, id);
  return db.run(st.get());
}

namespace {

// Commits the writer's transaction while holding the table exclusively, then brings the
// in-memory matrices in step through `apply` (when they are loaded and were current), and each
// value index that was current through `keep` (one whose slots changed meaning is dropped).
template <class Apply, class Keep>
Status commit_in_step(TableState& t, Txn& txn, bool changed, Apply&& apply, Keep&& keep) {
  // Taken before the commit, so that no holder of the shared lock sees the new rows in SQLite next
  // to the old matrices. If the commit fails, nothing in memory has been touched.
  std::unique_lock lock(t.mu);
  TOLVANE_TRY(txn.commit());
  if (!changed) return {};
  // Holds the count from before this write. With t.writes going from 41 to 42, an index stamped 41
  // was current and is stamped 42 below; one stamped 40 missed a write and goes.
  const std::uint64_t writes = t.writes++;
  if (!t.loaded) return {};
  // Both are noted before `apply` runs, because it may change the layout by compacting.
  const std::int64_t generation = t.generation;
  const std::uint64_t layout = t.layout;
  apply();
  ++t.generation;
  std::lock_guard l(t.value_mu);
  std::erase_if(t.value_indexes, [&](const std::shared_ptr<ValueIndex>& ix) {
    // The last comparison catches a compaction by this very write: the index was current, but its
    // slot numbers now point at other rows.
    if (ix->generation != generation || ix->layout != layout || ix->writes != writes || t.layout != layout)
      return true;
    keep(*ix);
    ix->generation = t.generation;
    ix->writes = t.writes;
    return false;
  });
  return {};
}

}  // namespace

// Creates the SQL indexes the predicate could use and the table lacks. `caller_holds_writer` must
// be true when write_mu is already held, since locking a std::mutex twice from one thread is
// undefined.
void ensure_indexes(TableState& t, std::string_view predicate, bool caller_holds_writer) {
  const auto missing = t.missing_indexes(predicate);
  if (missing.empty()) return;
  std::unique_lock<std::mutex> w(t.conn->write_mu, std::defer_lock);
  if (!caller_holds_writer) w.lock();
  std::vector<std::size_t> made;
  // An index that cannot be created is passed over without an error and not marked as made; the
  // query gives the same result without it, only more slowly.
  for (auto i : missing)
    if (t.conn->writer->exec(t.index_sql(i)).ok()) made.push_back(i);
  t.mark_indexed(made);
}

const std::string& Table::name() const { return state_->name; }

Result<Schema> Table::schema() const {
  TOLVANE_TRY(state_->check());
  return state_->schema;
}

// Loads the matrices before a write, so that the write keeps them (and their cache files) in
// step instead of leaving them to be read back from SQLite later.
Status load_before_write(TableState& t) {
  if (t.vector_fields.empty()) return {};
  // Released again on return, before the caller takes write_mu. Writers lock write_mu first and
  // t.mu second, so holding this one while waiting for write_mu could deadlock.
  std::unique_lock lock(t.mu);
  if (t.loaded) return {};
  return ensure_loaded(t);
}

Status Table::add(const RecordBatch& batch) {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  TOLVANE_TRY(load_before_write(t));
  std::lock_guard w(t.conn->write_mu);
  Db& db = *t.conn->writer;
  Txn txn(db);
  TOLVANE_TRY(txn.begin(true));
  TOLVANE_TRY_ASSIGN(auto rowids, insert_rows(t, db, batch));
  // An empty batch changes no generation or counter, so cached counts and indexes stay valid.
  if (rowids.empty()) return txn.commit();
  TOLVANE_TRY(bump_generation(db, t.id));
  return commit_in_step(t, txn, true, [&] {
    for (std::size_t j = 0; j < t.vector_fields.size(); ++j) {
      const auto& list = std::get<FixedSizeListArray>(batch.column(t.vector_fields[j]));
      // Read before appending: it tells the cache file at which slot the new rows begin.
      const std::size_t first = t.matrices[j].slots();
      for (std::size_t r = 0; r < rowids.size(); ++r)
        t.matrices[j].append(rowids[r], list.row(r).data());
      if (j < t.files.size()) t.files[j]->append(t.matrices[j], first);
    }
  }, [&](ValueIndex& ix) {
    const auto& values = std::get<Utf8Array>(batch.column(static_cast<std::size_t>(ix.field)));
    // The rows are already in the matrix at this point, so their count is taken off again: with
    // 1,000 slots after adding 10 rows, the first is slot 990 and batch row 3 is slot 993.
    const std::size_t first = t.matrices[ix.matrix].slots() - rowids.size();
    auto last = ix.slots.end();
    for (std::size_t r = 0; r < values.size(); ++r) {
      if (values.is_null(r)) continue;
      // In a run of equal values only the first one is looked up. Nulls are not entered in the
      // index.
      if (last == ix.slots.end() || last->first != values[r]) last = ix.slots.try_emplace(values[r]).first;
      last->second.push_back(static_cast<std::uint32_t>(first + r));
    }
  });
}

Status Table::delete_rows(std::string_view predicate) {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  if (predicate.empty()) return fail("delete needs a predicate");
  TOLVANE_TRY(load_before_write(t));
  const std::string where = t.where(predicate);
  std::lock_guard w(t.conn->write_mu);
  // Comes before the transaction begins, and with write_mu already held, hence the `true`.
  ensure_indexes(t, predicate, true);
  Db& db = *t.conn->writer;
  Txn txn(db);
  TOLVANE_TRY(txn.begin(true));
  std::vector<std::int64_t> gone;
  {
    // The rowids first (for the matrices), then the delete; cheaper than DELETE ... RETURNING.
    TOLVANE_TRY_ASSIGN(auto st, db.prepare("SELECT rowid FROM " + t.data + where));
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
      gone.push_back(sqlite3_column_int64(st.get(), 0));
    if (rc != SQLITE_DONE) return fail(db.err());
  }
  if (gone.empty()) return txn.commit();
  if (!t.vector_fields.empty()) {
    // Has to run before the delete, while the predicate still finds the rows. optimize() later
    // uses this list to remove their vectors.
    TOLVANE_TRY_ASSIGN(auto st, db.prepare("INSERT OR IGNORE INTO " + t.garbage + " (rowid) SELECT rowid FROM " +
                                           t.data + where));
    TOLVANE_TRY(db.run(st.get()));
  }
  {
    TOLVANE_TRY_ASSIGN(auto st, db.prepare("DELETE FROM " + t.data + where));
    TOLVANE_TRY(db.run(st.get()));
  }
  // The rows' vectors stay in the vector table until optimize(): each fills most of a page, so
  // deleting them now would rewrite a page per row inside this transaction.
  TOLVANE_TRY(bump_generation(db, t.id));
  // A query answered through an index may return rowids in another order; sorted, they are visited
  // in slot order below.
  std::sort(gone.begin(), gone.end());
  return commit_in_step(t, txn, true, [&] {
    for (std::size_t j = 0; j < t.matrices.size(); ++j) {
      Matrix& m = t.matrices[j];
      VecFile* file = j < t.files.size() ? t.files[j].get() : nullptr;
      for (std::int64_t id : gone) {
        // The slot is looked up before the removal because the file's tombstone needs it as well
        // as the rowid.
        const auto slot = m.slot_of(id);
        if (!slot) continue;
        m.remove(id);
        if (file) file->tombstone(*slot, id);
      }
      // Keep scans from wading through mostly deleted rows.
      if (m.slots() > 4096 && m.live < m.slots() / 2) {
        // 5,000 slots with 2,499 live rows are compacted, with 2,500 they are not; matrices of up
        // to 4,096 slots are left alone here. Compacting renumbers the slots, so the layout moves
        // on and the cache file needs a full snapshot.
        m.compact();
        ++t.layout;
        if (file) {
          file->needs_snapshot = true;
          file->last_write = std::chrono::steady_clock::now();
        }
      }
    }
  }, [](ValueIndex&) {});  // deleted rows' slots are dead in the matrix
}

// Sets one scalar column. The generation is deliberately left alone: vectors and rowids do not
// change, so matrices and cache files remain current. Only t.writes records the change, which
// outdates cached counts and value indexes.
Status Table::update(std::string_view predicate, std::string_view column,
                     std::string_view value_sql) {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  const Field* f = t.schema.field(column);
  if (!f) return fail("no such column: " + std::string(column));
  if (f->type == DataType::FixedSizeList)
    return fail("vector column '" + f->name + "' cannot be updated");
  // `value_sql` is an SQL expression, not a literal value: "price * 2" for column price gives SET
  // "price" = (price * 2).
  const std::string sql = "UPDATE " + t.data + " SET " + quote_ident(f->name) + " = (" +
                          std::string(value_sql) + ")" + t.where(predicate);
  std::lock_guard w(t.conn->write_mu);
  ensure_indexes(t, predicate, true);
  Db& db = *t.conn->writer;
  Txn txn(db);
  TOLVANE_TRY(txn.begin(true));
  // prepare() refuses text after the first statement, so a predicate cannot carry a second one.
  TOLVANE_TRY_ASSIGN(auto st, db.prepare(sql));
  TOLVANE_TRY(db.run(st.get()));
  // Counts the rows the predicate matched, including those set to the value they already had.
  const bool changed = sqlite3_changes(db.h()) > 0;
  // Searches read the write counter and their snapshot under the shared lock, so none sees the
  // new values under the old count (and keeps using an index of the old ones).
  std::unique_lock lock(t.mu);
  TOLVANE_TRY(txn.commit());
  if (changed) ++t.writes;
  return {};
}

namespace {

// A count by `sql`; with a non-empty `key`, answered from the table's cache while the table is
// as it was when the count was taken.
Result<std::int64_t> cached_count(TableState& t, const std::string& key, const std::string& sql) {
  TOLVANE_TRY_ASSIGN(auto db, t.conn->reader());
  // Without a key the count is one statement, which has a consistent view by itself, so no
  // transaction or stamp is needed.
  if (key.empty()) {
    TOLVANE_TRY_ASSIGN(auto st, db->prepare(sql));
    if (sqlite3_step(st.get()) != SQLITE_ROW) return fail(db->err());
    return static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 0));
  }
  // The write counter is read before the snapshot starts, so a write that lands meanwhile
  // leaves a stamp that no longer matches.
  TableState::Stamp stamp;
  stamp.writes = t.writes.load();
  Txn txn(*db);
  TOLVANE_TRY(txn.begin(false));
  TOLVANE_TRY_ASSIGN(auto gen, read_generation(*db, t.id));
  stamp.generation = gen;
  {
    // Held only for the lookup, not while counting. Two threads may therefore count the same thing
    // at once, and the later result simply replaces the earlier.
    std::lock_guard l(t.cache_mu);
    if (auto it = t.counts.find(key); it != t.counts.end() && it->second.first == stamp) return it->second.second;
  }
  TOLVANE_TRY_ASSIGN(auto st, db->cached(sql));
  if (sqlite3_step(st.get()) != SQLITE_ROW) return fail(db->err());
  const auto n = static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 0));
  // A statement still standing on its row would keep the read snapshot open beyond the commit.
  sqlite3_reset(st.get());
  TOLVANE_TRY(txn.commit());
  std::lock_guard l(t.cache_mu);
  t.counts[key] = {stamp, n};
  return n;
}

}  // namespace

Result<std::int64_t> Table::count_rows(std::string_view predicate) const {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  // The key is a single NUL character: not empty, which would bypass the cache, and kept apart
  // from the column names that count_distinct uses as keys.
  if (predicate.empty()) return cached_count(t, std::string(1, '\0'), "SELECT count(*) FROM " + t.data);
  ensure_indexes(t, predicate, false);
  return cached_count(t, "", "SELECT count(*) FROM " + t.data + t.where(predicate));
}

Result<std::int64_t> Table::count_distinct(std::string_view column) const {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  const Field* f = t.schema.field(column);
  if (!f) return fail("no such column: " + std::string(column));
  if (f->type == DataType::FixedSizeList) return fail("column '" + f->name + "' is a vector column");
  // SQL leaves nulls out of a distinct count: a, b, a, NULL gives 2.
  return cached_count(t, f->name, "SELECT count(DISTINCT " + quote_ident(f->name) + ") FROM " + t.data);
}

Result<TableVersion> Table::version() const {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  // The write counter first: a write landing between the two readings leaves a version that
  // no later reading matches.
  TableVersion v;
  v.table = t.serial;
  v.writes = t.writes.load();
  TOLVANE_TRY_ASSIGN(auto db, t.conn->reader());
  TOLVANE_TRY_ASSIGN(auto gen, read_generation(*db, t.id));
  v.generation = gen;
  return v;
}

// Records the column in the catalogue and loads the matrices; rows and generation stay as they
// are.
Status Table::create_index(std::string_view column) {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  const Field* f = t.schema.field(column);
  if (!f) return fail("no such column: " + std::string(column));
  if (f->type != DataType::FixedSizeList)
    return fail("column '" + f->name + "' is not a vector column");
  {
    // The block ends the hold on write_mu before t.mu is taken, so loading does not keep other
    // writers waiting.
    std::lock_guard w(t.conn->write_mu);
    Db& db = *t.conn->writer;
    TOLVANE_TRY_ASSIGN(auto st, db.cached("UPDATE _catalog SET index_column = ? WHERE id = ?"));
    sqlite3_bind_text(st.get(), 1, f->name.data(), static_cast<int>(f->name.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.get(), 2, t.id);
    TOLVANE_TRY(db.run(st.get()));
  }
  std::unique_lock lock(t.mu);
  return ensure_loaded(t);
}

// Compacts the matrices, writes the cache files, and then clears deleted rows' vectors out of
// SQLite. The generation needs no change, because load_matrices already skips vectors without a
// row.
Status Table::optimize() {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  {
    std::unique_lock lock(t.mu);
    for (std::size_t j = 0; j < t.matrices.size(); ++j) {
      const std::size_t before = t.matrices[j].slots();
      t.matrices[j].compact();
      // A changed slot count is the sign that dead slots were removed and the rest renumbered;
      // otherwise value indexes and files can be kept.
      if (t.matrices[j].slots() != before) {
        ++t.layout;
        if (j < t.files.size()) t.files[j]->needs_snapshot = true;
      }
    }
  }
  // Must follow the block above: settle_files takes t.mu itself, and a thread already holding it
  // exclusively would deadlock.
  settle_files(t, true);
  std::lock_guard w(t.conn->write_mu);
  Db& db = *t.conn->writer;
  if (!t.vector_fields.empty()) {
    // One transaction for both deletes, so the list of leftovers is never emptied while their
    // vectors remain.
    Txn txn(db);
    TOLVANE_TRY(txn.begin(true));
    TOLVANE_TRY(db.exec("DELETE FROM " + t.vectors + " WHERE rowid IN (SELECT rowid FROM " +
                        t.garbage + ")"));
    TOLVANE_TRY(db.exec("DELETE FROM " + t.garbage));
    TOLVANE_TRY(txn.commit());
  }
  TOLVANE_TRY(db.exec("PRAGMA optimize"));
  // A passive checkpoint copies what it can from the log into the database without waiting for
  // readers or writers, so part of the log may remain.
  return db.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace tolvane::platform::vecdb
