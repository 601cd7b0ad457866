// Queries: reads of the scalar columns, nearest-neighbour searches with or without a filter,
// and reads of rows with their vectors in place.
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vecdb/detail/scan.hpp"
#include "vecdb/detail/table_state.hpp"
#include "vecdb/predicate.hpp"

namespace tolvane::platform::vecdb {

namespace {

// Rows per output batch when reading whole tables: 70000 rows come out as one batch of 65536 and
// one of 4464.
constexpr std::size_t kBatchRows = 65536;

// The variant alternative chosen here decides how read_cell converts each value, so it must follow
// the field's type.
Column make_column(const Field& f) {
  switch (f.type) {
    case DataType::Utf8: return Utf8Array{};
    case DataType::Float64: return Float64Array{};
    case DataType::Float32: return Float32Array{};
    case DataType::Int64: return Int64Array{};
    case DataType::Bool: return BoolArray{};
    case DataType::FixedSizeList: return FixedSizeListArray(f.list_size);
  }
  return Utf8Array{};
}

// Appends one cell to the column. Every branch has to add exactly one entry, or the columns of a
// batch would end up with different lengths.
void read_cell(sqlite3_stmt* s, int col, Column& out) {
  // The type is read before any conversion, since SQLite leaves it undefined once a value has been
  // converted.
  const bool null = sqlite3_column_type(s, col) == SQLITE_NULL;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, FixedSizeListArray>) {
          const auto* p = static_cast<const float*>(sqlite3_column_blob(s, col));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, col)) / sizeof(float);
          // A vector that is null or has the wrong number of floats is stored as zeros of the full
          // width. For width 3, a 12-byte blob is copied and an 8-byte one becomes three zeros, so
          // later rows keep their offsets.
          if (p && n == static_cast<std::size_t>(a.list_size)) a.values.insert(a.values.end(), p, p + n);
          else a.values.resize(a.values.size() + static_cast<std::size_t>(a.list_size), 0.0f);
        } else {
          if (null) {
            a.push_null();
          } else if constexpr (std::is_same_v<A, Utf8Array>) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
            // The length comes from SQLite rather than from a terminator, so text holding zero
            // bytes is kept whole.
            a.push(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col))));
          } else if constexpr (std::is_same_v<A, Float64Array>) {
            a.push(sqlite3_column_double(s, col));
          } else if constexpr (std::is_same_v<A, Float32Array>) {
            a.push(static_cast<float>(sqlite3_column_double(s, col)));
          } else if constexpr (std::is_same_v<A, BoolArray>) {
            a.push(static_cast<std::uint8_t>(sqlite3_column_int64(s, col) != 0));
          } else {
            a.push(static_cast<std::int64_t>(sqlite3_column_int64(s, col)));
          }
        }
      },
      out);
}

// The two vectors run in parallel: entry i of each describes output column i.
struct Selection {
  std::vector<Field> out;     // output schema
  std::vector<int> fields;    // table field per output column; -1 for `_distance`
};

// No selection means every table column in schema order, plus the distance for a nearest search.
// An explicit list keeps its own order and may name a column twice; an empty list selects nothing.
Result<Selection> resolve_selection(const TableState& t,
                                    const std::optional<std::vector<std::string>>& select,
                                    bool nearest) {
  Selection sel;
  auto add_distance = [&] {
    sel.out.push_back(Field{std::string(kDistanceColumn), DataType::Float32, false, 0});
    sel.fields.push_back(-1);
  };
  if (!select) {
    for (std::size_t i = 0; i < t.schema.size(); ++i) {
      sel.out.push_back(t.schema.fields()[i]);
      sel.fields.push_back(static_cast<int>(i));
    }
    if (nearest) add_distance();
    return sel;
  }
  for (const auto& name : *select) {
    if (name == kDistanceColumn) {
      // The distance exists only when there is a query vector, so a plain read rejects the name
      // like any unknown column.
      if (!nearest) return fail("no such column: " + name);
      add_distance();
      continue;
    }
    const int i = t.schema.index_of(name);
    if (i < 0) return fail("no such column: " + name);
    sel.out.push_back(t.schema.fields()[i]);
    sel.fields.push_back(i);
  }
  return sel;
}

// Turns column sets into batches sharing one schema. Batches without rows are dropped, so a search
// with no hits returns an empty list rather than an empty batch.
Result<std::vector<RecordBatch>> finish_batches(const Selection& sel,
                                                std::vector<std::vector<Column>> parts) {
  auto schema = std::make_shared<Schema>(sel.out);
  std::vector<RecordBatch> out;
  for (auto& cols : parts) {
    TOLVANE_TRY_ASSIGN(auto b, RecordBatch::make(schema, std::move(cols)));
    if (b.num_rows() > 0) out.push_back(std::move(b));
  }
  return out;
}

std::vector<Column> empty_columns(const Selection& sel) {
  std::vector<Column> cols;
  for (const auto& f : sel.out) cols.push_back(make_column(f));
  return cols;
}

Result<std::vector<RecordBatch>> plain_query(TableState& t, const Selection& sel,
                                             const std::string& where, std::size_t limit) {
  if (limit == 0) return std::vector<RecordBatch>{};
  std::string sql = "SELECT ";
  bool join = false;
  for (std::size_t i = 0; i < sel.fields.size(); ++i) {
    // Indexing by field number relies on the selection holding no -1, which is so because it was
    // resolved without a query vector.
    const Field& f = t.schema.fields()[sel.fields[i]];
    if (i) sql += ", ";
    // Vectors are stored in a table of their own, matched by rowid, and that table is joined only
    // if a selected column needs it.
    if (f.type == DataType::FixedSizeList) {
      join = true;
      sql += "v." + quote_ident(f.name);
    } else {
      sql += "d." + quote_ident(f.name);
    }
  }
  // SQL needs at least one result column, so an empty selection reads the rowid as a placeholder.
  if (sel.fields.empty()) sql += "d.rowid";
  sql += " FROM " + t.data + " AS d";
  if (join) sql += " JOIN " + t.vectors + " AS v ON v.rowid = d.rowid";
  // LIMIT takes a signed 64-bit integer; a larger size_t, such as one meaning "no limit", is
  // lowered to the greatest value that fits.
  const std::size_t max_limit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  sql += t.where(where) + " ORDER BY d.rowid LIMIT " + std::to_string(std::min(limit, max_limit));
  TOLVANE_TRY_ASSIGN(auto db, t.conn->reader());
  TOLVANE_TRY_ASSIGN(auto st, db->prepare(sql));
  std::vector<std::vector<Column>> parts;
  std::size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    if (rows % kBatchRows == 0) parts.push_back(empty_columns(sel));
    auto& cols = parts.back();
    for (std::size_t i = 0; i < sel.fields.size(); ++i)
      read_cell(st.get(), static_cast<int>(i), cols[i]);
    ++rows;
  }
  if (rc != SQLITE_DONE) return fail(db->err());
  // The statement has run to its end by now, so an error while evaluating the predicate is
  // reported even when no columns were asked for.
  if (sel.fields.empty()) return std::vector<RecordBatch>{};
  return finish_batches(sel, std::move(parts));
}

// What keeps the vectors of a VectorRows readable: the matrix's chunks and its mapping.
struct MatrixStorage {
  std::vector<std::shared_ptr<float[]>> owned;
  std::shared_ptr<Mapping> mapping;
};

}  // namespace

// ---- Query ----

Query& Query::select(std::vector<std::string> columns) {
  // Each setter replaces what an earlier call gave and returns the query for chaining. Names,
  // widths and predicates are not checked until execute.
  select_ = std::move(columns);
  return *this;
}
Query& Query::where(std::string predicate) {
  where_ = std::move(predicate);
  return *this;
}
Query& Query::limit(std::size_t n) {
  limit_ = n;
  return *this;
}
Query& Query::nearest_to(std::vector<float> vector) {
  vector_ = std::move(vector);
  return *this;
}
Query& Query::column(std::string vector_column) {
  vector_column_ = std::move(vector_column);
  return *this;
}

// Without a query vector this is a plain SQL read. With one, the nearest slots are found in the
// in-memory matrix, then the scalar columns of each hit are fetched by rowid, all against one
// snapshot of the database.
Result<std::vector<RecordBatch>> Query::execute() const {
  TableState& t = *table_;
  TOLVANE_TRY(t.check());
  TOLVANE_TRY_ASSIGN(auto sel, resolve_selection(t, select_, vector_.has_value()));
  ensure_indexes(t, where_, false);
  if (!vector_) return plain_query(t, sel, where_, limit_);

  // The column to search.
  int field = -1;
  if (!vector_column_.empty()) {
    field = t.schema.index_of(vector_column_);
    if (field < 0) return fail("no such column: " + vector_column_);
    if (t.schema.fields()[field].type != DataType::FixedSizeList)
      return fail("column '" + vector_column_ + "' is not a vector column");
  } else if (t.vector_fields.size() == 1) {
    field = t.vector_fields[0];
  } else if (t.vector_fields.empty()) {
    return fail("table '" + t.name + "' has no vector column");
  } else {
    return fail("table '" + t.name + "' has several vector columns; name the one to search");
  }
  const Field& vf = t.schema.fields()[field];
  // The distance code reads as many floats from the query as a row holds, so a shorter vector
  // would be read past its end.
  if (vector_->size() != static_cast<std::size_t>(vf.list_size))
    return fail("the query vector has " + std::to_string(vector_->size()) +
                " values; column '" + vf.name + "' holds vectors of width " +
                std::to_string(vf.list_size));
  // A zero limit returns after the checks above, so a wrong column or width is still an error.
  if (limit_ == 0) return std::vector<RecordBatch>{};
  const int mi = t.vector_slot(field);

  std::string fetch_sql = "SELECT rowid";
  // Maps each output column to its position in the fetch statement, where 0 is the rowid.
  // Selecting a text column, a vector and the distance gives 1, -1, -1: the last two are filled
  // from memory.
  std::vector<int> fetch_col(sel.fields.size(), -1);
  int next_col = 1;
  for (std::size_t i = 0; i < sel.fields.size(); ++i) {
    if (sel.fields[i] < 0) continue;
    const Field& f = t.schema.fields()[sel.fields[i]];
    if (f.type == DataType::FixedSizeList) continue;
    fetch_sql += ", " + quote_ident(f.name);
    fetch_col[i] = next_col++;
  }
  fetch_sql += " FROM " + t.data + " WHERE rowid = ?";

  // The matrices in memory must match the snapshot just opened. When the generations differ they
  // are loaded again and the attempt restarts with a new snapshot, at most five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::shared_lock lock(t.mu);
    // Read before the snapshot starts: an update landing meanwhile leaves kept slots unmatched.
    const std::uint64_t writes = t.writes.load();
    TOLVANE_TRY_ASSIGN(auto db, t.conn->reader());
    Txn txn(*db);
    TOLVANE_TRY(txn.begin(false));
    TOLVANE_TRY_ASSIGN(auto gen, read_generation(*db, t.id));
    if (!t.loaded || t.generation != gen) {
      // The shared lock has to go first: asking for the exclusive one on the same mutex while
      // still holding it would deadlock.
      lock.unlock();
      std::unique_lock ex(t.mu);
      TOLVANE_TRY(ensure_loaded(t));
      continue;
    }
    // This reference stays valid because the shared lock is held until the function returns, which
    // keeps a reload from replacing the matrix.
    const Matrix& m = t.matrices[static_cast<std::size_t>(mi)];
    std::vector<Hit> hits;
    if (where_.empty()) {
      // The key names the work that searches may share, here the matrix with no prefix. The first
      // callable answers a single query and the second a group of them.
      hits = scan_batcher().run(
          {&m, {}}, {vector_->data(), limit_}, [&](const ScanQuery& s) { return search_all(m, s.q, s.k); },
          split_queries([&](const auto& qs, const auto& ks) { return search_many(m, qs, ks); }));
    } else {
      // A prefix filter on a text column is a range of the column's in-memory index.
      auto pf = parse_prefix_filter(where_);
      const int pf_field = pf ? t.schema.index_of(pf->column) : -1;
      // A filter on an unknown or non-text column takes the SQL path below, where SQLite judges
      // the predicate itself.
      if (pf_field >= 0 && t.schema.fields()[pf_field].type == DataType::Utf8) {
        TOLVANE_TRY_ASSIGN(auto ix, value_index(t, *db, pf_field, static_cast<std::size_t>(mi), writes));
        // Searches of the same prefix that arrive together share a pass over its rows.
        const auto lists = ix->matching(pf->prefix);
        hits = scan_batcher().run(
            {ix.get(), pf->prefix}, {vector_->data(), limit_},
            [&](const ScanQuery& s) { return std::move(search_lists(m, {s.q}, {s.k}, lists)[0]); },
            split_queries([&](const auto& qs, const auto& ks) { return search_lists(m, qs, ks, lists); }));
      } else {
        TOLVANE_TRY_ASSIGN(auto st, db->prepare("SELECT rowid FROM " + t.data + t.where(where_)));
        // Matching rowids go to the scan as SQLite produces them, so they are not collected in a
        // list first.
        StreamingSlotScan scan(m, vector_->data(), limit_);
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) scan.add(sqlite3_column_int64(st.get(), 0));
        if (rc != SQLITE_DONE) return fail(db->err());
        hits = scan.finish();
      }
    }

    std::vector<Column> cols = empty_columns(sel);
    TOLVANE_TRY_ASSIGN(auto fetch, db->cached(fetch_sql));
    // Rows are fetched one by one in the order of the hits, which is what keeps the output in that
    // order. A single query over all the rowids would not promise it.
    for (const Hit& h : hits) {
      const std::int64_t rowid = m.rowids[h.slot];
      sqlite3_stmt* s = fetch.get();
      // The statement is reused, and SQLite refuses new bindings on one that has been stepped and
      // not reset.
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, rowid);
      const int rc = sqlite3_step(s);
      // Matrix and statement see the same generation, so a hit without a row is reported as an
      // error instead of being skipped.
      if (rc != SQLITE_ROW)
        return fail(rc == SQLITE_DONE ? "row " + std::to_string(rowid) + " vanished" : db->err());
      for (std::size_t i = 0; i < sel.fields.size(); ++i) {
        if (sel.fields[i] < 0) {
          std::get<Float32Array>(cols[i]).push(h.dist);
        } else if (fetch_col[i] >= 0) {
          read_cell(s, fetch_col[i], cols[i]);
        } else {
          // Vector columns are copied from their matrices, including columns other than the one
          // searched. Slots differ between matrices, so the row is looked up again by its rowid.
          const Matrix& other = t.matrices[static_cast<std::size_t>(t.vector_slot(sel.fields[i]))];
          const auto slot = other.slot_of(rowid);
          auto& a = std::get<FixedSizeListArray>(cols[i]);
          // A row without a vector in that column gets zeros of full width, as read_cell does, to
          // keep the column aligned.
          if (slot) a.values.insert(a.values.end(), other.row(*slot), other.row(*slot) + other.width);
          else a.values.resize(a.values.size() + other.width, 0.0f);
        }
      }
    }
    // The last fetch stopped on a row and is still active; resetting it lets the commit end the
    // read transaction.
    sqlite3_reset(fetch.get());
    TOLVANE_TRY(txn.commit());
    std::vector<std::vector<Column>> parts;
    parts.push_back(std::move(cols));
    return finish_batches(sel, std::move(parts));
  }
  return fail("the table kept changing during the search; try again");
}

// ---- Table reads ----

Result<VectorRows> Table::read_with_vectors(std::vector<std::string> columns, std::string vector_column) const {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  int field = -1;
  if (!vector_column.empty()) {
    field = t.schema.index_of(vector_column);
    if (field < 0 || t.schema.fields()[field].type != DataType::FixedSizeList)
      return fail("no such vector column: " + vector_column);
  } else if (t.vector_fields.size() == 1) {
    field = t.vector_fields[0];
  } else {
    return fail("table '" + t.name + "' needs the name of its vector column");
  }
  // An empty column list is an explicit selection of nothing, so the result then carries vectors
  // and no batches.
  TOLVANE_TRY_ASSIGN(auto sel, resolve_selection(t, columns, false));
  std::string sql = "SELECT rowid";
  for (int f : sel.fields) {
    if (t.schema.fields()[f].type == DataType::FixedSizeList)
      return fail("column '" + t.schema.fields()[f].name + "' is a vector column");
    sql += ", " + quote_ident(t.schema.fields()[f].name);
  }
  // The order is required: the loop below moves through the slots in one direction and would miss
  // rows that came out of sequence.
  sql += " FROM " + t.data + " ORDER BY rowid";
  const int mi = t.vector_slot(field);

  for (int attempt = 0; attempt < 5; ++attempt) {
    std::shared_lock lock(t.mu);
    TOLVANE_TRY_ASSIGN(auto db, t.conn->reader());
    Txn txn(*db);
    TOLVANE_TRY(txn.begin(false));
    TOLVANE_TRY_ASSIGN(auto gen, read_generation(*db, t.id));
    if (!t.loaded || t.generation != gen) {
      lock.unlock();
      std::unique_lock ex(t.mu);
      TOLVANE_TRY(ensure_loaded(t));
      continue;
    }
    const Matrix& m = t.matrices[static_cast<std::size_t>(mi)];
    VectorRows out;
    out.width = m.width;
    // The returned addresses outlive the lock. Sharing ownership of the chunks and the mapping
    // keeps them readable after the table reloads its matrices.
    auto storage = std::make_shared<MatrixStorage>();
    storage->owned = m.owned;
    storage->mapping = m.mapping;
    out.storage = storage;
    out.rows.reserve(m.live);
    TOLVANE_TRY_ASSIGN(auto st, db->prepare(sql));
    std::vector<std::vector<Column>> parts;
    std::size_t rows = 0, slot = 0;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      const std::int64_t rowid = sqlite3_column_int64(st.get(), 0);
      // Both sides ascend by rowid: walk the slots along.
      while (slot < m.slots() && m.rowids[slot] < rowid) ++slot;
      // The walk stops at the first slot whose rowid is not below the row's. With slots 10 and 15,
      // row 12 stops at 15 and fails, as does a row whose slot is no longer alive.
      if (slot >= m.slots() || m.rowids[slot] != rowid || !m.alive[slot])
        return fail("row " + std::to_string(rowid) + " has no vector");
      if (rows % kBatchRows == 0) parts.push_back(empty_columns(sel));
      auto& cols = parts.back();
      // Column 0 of the statement is the rowid, so the selected columns start at 1.
      for (std::size_t i = 0; i < sel.fields.size(); ++i) read_cell(st.get(), static_cast<int>(i + 1), cols[i]);
      out.rows.push_back(m.row(slot));
      ++rows;
    }
    if (rc != SQLITE_DONE) return fail(db->err());
    TOLVANE_TRY(txn.commit());
    if (!sel.fields.empty()) {
      TOLVANE_TRY_ASSIGN(auto batches, finish_batches(sel, std::move(parts)));
      out.batches = std::move(batches);
    }
    return out;
  }
  // Reached when each of the five attempts found the loaded generation different from its
  // snapshot's.
  return fail("the table kept changing during the read; try again");
}

}  // namespace tolvane::platform::vecdb
