// The embedded vector database: typed tables in one folder, SQLite (WAL) underneath, vectors kept
// in an in-memory matrix per vector column for exact nearest-neighbour scans.
//
//   auto conn = Connection::open(folder);                  // one per process, any thread
//   auto table = (*conn)->create_table("library", schema);  // or open_table("library")
//   table->add(batch);                                       // all rows or none
//   auto hits = table->query().nearest_to(q).where("starts_with(path, '/a/')").limit(120).execute();
//
// Predicates are SQL expressions over the table's scalar columns, evaluated by SQLite; build
// literals with `quote_sql_literal`. `starts_with(col, 'prefix')` is a byte-wise prefix test
// that runs as an index range. Every error is a value carrying the database's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform::vecdb {

// Column types. Float32 occurs only as the `_distance` column of nearest-neighbour results.
enum class DataType { Utf8, Float64, Float32, Int64, Bool, FixedSizeList };

std::string_view type_name(DataType type);

struct Field {
  std::string name;
  DataType type = DataType::Utf8;
  bool nullable = false;
  // FixedSizeList only: the number of Float32 values per entry.
  std::int32_t list_size = 0;

  static Field utf8(std::string name, bool nullable = false);
  static Field float64(std::string name, bool nullable = false);
  static Field int64(std::string name, bool nullable = false);
  static Field boolean(std::string name, bool nullable = false);
  // A fixed-size list of `width` Float32 values (never null).
  static Field vector(std::string name, std::int32_t width);

  bool operator==(const Field&) const = default;
};

class Schema {
 public:
  Schema() = default;
  Schema(std::vector<Field> fields) : fields_(std::move(fields)) {}  // NOLINT: implicit by design

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  // The field with exactly this name, or nullptr.
  const Field* field(std::string_view name) const;
  // Position of the field with exactly this name, or -1.
  int index_of(std::string_view name) const;

  bool operator==(const Schema&) const = default;

 private:
  std::vector<Field> fields_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

// A typed column. `validity` is empty when every entry is valid, else holds one byte per entry
// (1 valid, 0 null). Building: push()/push_null()/push_optional(), or fill `values` directly.
template <class T>
struct Array {
  std::vector<T> values;
  std::vector<std::uint8_t> validity;

  std::size_t size() const { return values.size(); }
  bool is_null(std::size_t i) const { return !validity.empty() && validity[i] == 0; }
  bool is_valid(std::size_t i) const { return !is_null(i); }
  const T& operator[](std::size_t i) const { return values[i]; }

  void push(T value) {
    values.push_back(std::move(value));
    if (!validity.empty()) validity.push_back(1);
  }
  void push_null() {
    if (validity.empty()) validity.assign(values.size(), 1);
    values.emplace_back();
    validity.push_back(0);
  }
  void push_optional(std::optional<T> value) {
    if (value) push(std::move(*value));
    else push_null();
  }
};

using Utf8Array = Array<std::string>;
using Float64Array = Array<double>;
using Float32Array = Array<float>;
using Int64Array = Array<std::int64_t>;
using BoolArray = Array<std::uint8_t>;  // 0 or 1

// Fixed-size lists of Float32: `list_size` values per entry, laid end to end.
struct FixedSizeListArray {
  std::int32_t list_size = 0;
  std::vector<float> values;
  // Entries pushed with another width than `list_size` (the batch is refused).
  std::size_t wrong_width = 0;

  FixedSizeListArray() = default;
  explicit FixedSizeListArray(std::int32_t width) : list_size(width) {}

  std::size_t size() const {
    return list_size > 0 ? values.size() / static_cast<std::size_t>(list_size) : 0;
  }
  std::span<const float> row(std::size_t i) const {
    return {values.data() + i * static_cast<std::size_t>(list_size),
            static_cast<std::size_t>(list_size)};
  }
  void push(std::span<const float> v) {
    if (v.size() != static_cast<std::size_t>(list_size)) ++wrong_width;
    values.insert(values.end(), v.begin(), v.end());
  }
};

using Column =
    std::variant<Utf8Array, Float64Array, Float32Array, Int64Array, BoolArray, FixedSizeListArray>;

DataType column_type(const Column& column);
std::size_t column_size(const Column& column);

// A columnar batch of rows: one column per schema field, all of one length.
class RecordBatch {
 public:
  RecordBatch() : schema_(std::make_shared<Schema>()) {}
  // Checks that the columns match the schema (count, types, lengths, widths, nulls).
  static Result<RecordBatch> make(SchemaPtr schema, std::vector<Column> columns);
  static Result<RecordBatch> make(const Schema& schema, std::vector<Column> columns) {
    return make(std::make_shared<Schema>(schema), std::move(columns));
  }

  const Schema& schema() const { return *schema_; }
  const SchemaPtr& schema_ptr() const { return schema_; }
  std::size_t num_rows() const { return rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const Column& column(std::size_t i) const { return columns_[i]; }
  // The column with exactly this name, or nullptr.
  const Column* column(std::string_view name) const;
  // The named column when it has type A, else nullptr.
  template <class A>
  const A* column_as(std::string_view name) const {
    const Column* c = column(name);
    return c ? std::get_if<A>(c) : nullptr;
  }

 private:
  SchemaPtr schema_;
  std::vector<Column> columns_;
  std::size_t rows_ = 0;
};

class Connection;
class Table;
struct TableState;

// Rows read together with their vectors, which are not copied: each points into the table's
// in-memory matrix (an owned array or the mapped cache file), whose storage this value keeps
// alive, so the views stay valid after later writes to the table.
struct VectorRows {
  std::vector<RecordBatch> batches;  // the chosen scalar columns, in insertion order
  std::size_t width = 0;
  std::vector<const float*> rows;    // one per row, across the batches in order
  std::shared_ptr<const void> storage;

  std::size_t size() const { return rows.size(); }
  std::span<const float> vector(std::size_t row) const { return {rows[row], width}; }
};

// Name of the column of squared L2 distances that nearest-neighbour queries add.
inline constexpr std::string_view kDistanceColumn = "_distance";
// Rows a query returns when no limit is set.
inline constexpr std::size_t kDefaultLimit = 10;

// A plain query (chosen columns, optional predicate, limit) or, with nearest_to(), a
// nearest-neighbour query. The predicate is applied before the neighbour search, so a filtered
// query returns the true nearest rows among those that match.
class Query {
 public:
  // Columns in this order; default: every column of the schema (plus `_distance` last for a
  // nearest-neighbour query). `_distance` may be placed anywhere in the list.
  Query& select(std::vector<std::string> columns);
  Query& where(std::string predicate);
  Query& limit(std::size_t n);
  Query& nearest_to(std::vector<float> vector);
  // The vector column to search; needed only when the table has more than one.
  Query& column(std::string vector_column);

  // Plain queries come back in insertion order, nearest-neighbour results nearest first.
  Result<std::vector<RecordBatch>> execute() const;

 private:
  friend class Table;
  explicit Query(std::shared_ptr<TableState> table) : table_(std::move(table)) {}

  std::shared_ptr<TableState> table_;
  std::optional<std::vector<std::string>> select_;
  std::string where_;
  std::size_t limit_ = kDefaultLimit;
  std::optional<std::vector<float>> vector_;
  std::string vector_column_;
};

// What a table holds, as a stamp: two equal versions of one table hold the same rows. It
// changes with every write of this process and every append or delete of another.
struct TableVersion {
  std::uint64_t table = 0;  // this process's state of the table; a table made again gets another
  std::int64_t generation = -1;
  std::uint64_t writes = 0;
  bool operator==(const TableVersion&) const = default;
};

// An open table: a cheap handle; copies share the table. Safe to use from any thread.
class Table {
 public:
  const std::string& name() const;
  Result<Schema> schema() const;

  // Appends every row of the batch in one transaction: all rows or none. The batch must have
  // the table's schema (same names and types in the same order).
  Status add(const RecordBatch& batch);
  Status delete_rows(std::string_view predicate);
  // SET column = value_sql WHERE predicate; value_sql is an SQL expression, normally a literal.
  Status update(std::string_view predicate, std::string_view column, std::string_view value_sql);
  // Rows matching the predicate (every row when it is empty). Unfiltered counts and distinct
  // counts are kept per table state and answered again until the table changes.
  Result<std::int64_t> count_rows(std::string_view predicate = {}) const;
  // The number of distinct non-null values of a scalar column.
  Result<std::int64_t> count_distinct(std::string_view column) const;
  // The table's version now. A reading that starts after this call sees at least this version,
  // so an answer kept under it is kept no longer than the table stays the same.
  Result<TableVersion> version() const;
  Query query() const { return Query(state_); }
  // Every row's `columns` (scalar columns only) with the vectors of `vector_column` (may be
  // empty when the table has one), read in place from the in-memory matrix (loaded when needed).
  Result<VectorRows> read_with_vectors(std::vector<std::string> columns,
                                       std::string vector_column = {}) const;

  // Builds the search index of a vector column, replacing an existing one. The index is the
  // exact in-memory scan (see vecdb.cpp for why); the call loads the column's matrix.
  Status create_index(std::string_view column);
  // Removes the stored vectors of deleted rows, compacts the in-memory matrices, refreshes
  // statistics and checkpoints the write-ahead log.
  Status optimize();

 private:
  friend class Connection;
  explicit Table(std::shared_ptr<TableState> state) : state_(std::move(state)) {}
  std::shared_ptr<TableState> state_;
};

struct ConnectionImpl;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens (creating the folder and the database when missing) the database in `folder`.
  static Result<std::shared_ptr<Connection>> open(const std::filesystem::path& folder);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The folder the connection was opened with, as text.
  const std::string& uri() const;

  Result<std::vector<std::string>> table_names();
  Result<Table> open_table(std::string_view name);
  // Creates a table; with `first`, its rows are appended in the same transaction.
  Result<Table> create_table(std::string_view name, const Schema& schema,
                             const std::optional<RecordBatch>& first = std::nullopt);
  Status drop_table(std::string_view name);

 private:
  Connection();
  std::shared_ptr<ConnectionImpl> impl_;
};

// How many unfiltered nearest-neighbour queries so far were answered by a scan of the matrix
// shared with other queries that arrived at the same time (the answers are the same as alone).
std::uint64_t shared_scan_queries();

// Byte-wise prefix test, the meaning of `starts_with` in predicates.
inline bool starts_with_bytes(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace tolvane::platform::vecdb
