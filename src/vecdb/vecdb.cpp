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
#include "vecdb/vecdb.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vecdb/kernels.hpp"
#include "vecdb/predicate.hpp"
#include "util/pass_batcher.hpp"
#include "util/json.hpp"

namespace tolvane::platform::vecdb {

namespace {

constexpr int kBusyTimeoutMs = 60000;
constexpr std::size_t kBatchRows = 65536;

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
  ~Db() {
    for (auto& [sql, s] : cache_) sqlite3_finalize(s);
    if (h_) sqlite3_close_v2(h_);
  }

  static Result<std::unique_ptr<Db>> open(const std::string& path, bool writer) {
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

  sqlite3* h() const { return h_; }
  std::string err() const { return sqlite3_errmsg(h_); }

  Status exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : err();
      sqlite3_free(msg);
      return fail(text);
    }
    return {};
  }

  // A statement kept for the connection's life (fixed SQL texts only).
  Result<Stmt> cached(const std::string& sql) {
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

  // A one-off statement (SQL that embeds a predicate). Text after the first statement is
  // refused, so a predicate cannot smuggle in a second statement.
  Result<Stmt> prepare(const std::string& sql) {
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

  // Steps a statement that returns no rows (or whose rows are ignored).
  Status run(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(err());
    return {};
  }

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

// One vector column held in memory: rows in chunks, rowids ascending, deleted rows tombstoned.
// A read-only mapping of a vector cache file, shared by the matrix chunks that point into it.
struct Mapping {
  void* base = nullptr;
  std::size_t length = 0;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(void* b, std::size_t n) : base(b), length(n) {}
  ~Mapping() {
    if (base) ::munmap(base, length);
  }
};

struct Matrix {
  static constexpr std::size_t kChunkRows = 16384;
  std::size_t width = 0;
  // Each chunk holds kChunkRows rows, `stride` floats apart: chunks read from a cache file
  // point into its mapping (rows interleaved with rowids), later ones are owned arrays.
  std::vector<float*> chunks;
  std::vector<std::size_t> strides;
  // Shared so that readers of vectors in place (VectorRows) keep a chunk alive past a compaction.
  std::vector<std::shared_ptr<float[]>> owned;
  std::shared_ptr<Mapping> mapping;
  std::vector<std::int64_t> rowids;
  std::vector<std::uint8_t> alive;
  std::size_t live = 0;

  std::size_t slots() const { return rowids.size(); }
  const float* row(std::size_t slot) const {
    const std::size_t c = slot / kChunkRows;
    return chunks[c] + (slot % kChunkRows) * strides[c];
  }
  std::size_t stride(std::size_t slot) const { return strides[slot / kChunkRows]; }
  void add_owned_chunk() {
    owned.emplace_back(std::shared_ptr<float[]>(new float[kChunkRows * width]));
    chunks.push_back(owned.back().get());
    strides.push_back(width);
  }
  void append(std::int64_t rowid, const float* v) {
    const std::size_t slot = rowids.size();
    if (slot / kChunkRows >= chunks.size()) add_owned_chunk();
    std::memcpy(const_cast<float*>(row(slot)), v, width * sizeof(float));
    rowids.push_back(rowid);
    alive.push_back(1);
    ++live;
  }
  std::optional<std::size_t> slot_of(std::int64_t rowid) const {
    auto it = std::lower_bound(rowids.begin(), rowids.end(), rowid);
    if (it == rowids.end() || *it != rowid) return std::nullopt;
    const auto slot = static_cast<std::size_t>(it - rowids.begin());
    if (!alive[slot]) return std::nullopt;
    return slot;
  }
  void remove(std::int64_t rowid) {
    if (auto s = slot_of(rowid)) {
      alive[*s] = 0;
      --live;
    }
  }
  void compact() {
    if (live == slots()) return;
    Matrix m;
    m.width = width;
    m.rowids.reserve(live);
    m.alive.reserve(live);
    for (std::size_t s = 0; s < slots(); ++s)
      if (alive[s]) m.append(rowids[s], row(s));
    *this = std::move(m);
  }
};

// The cache of one matrix beside the database: a 64-byte header (magic, width, generation,
// record count) and one record per matrix slot (rowid, or minus the rowid once deleted, then
// the floats). Its generation is valid only when the records hold exactly the table's state of
// that generation: before the first change after a valid state the header is set to -1 and
// synced; it is set back (after syncing the records) when writes pause. Only the process that
// holds its flock writes or reads it. Opening a table then reads the vectors back at disk speed
// instead of decoding them out of SQLite.
struct VecFile {
  static constexpr std::size_t kHeader = 64;
  static constexpr char kMagic[8] = {'T', 'V', 'V', 'E', 'C', '0', '0', '1'};
  std::string path;
  int fd = -1;
  std::size_t width = 0;
  std::size_t count = 0;        // records in the file
  bool dirty = false;           // the header on disk is -1
  bool needs_snapshot = false;  // records no longer match the matrix slots: rewrite whole
  std::shared_ptr<Mapping> mapping;  // the mapping the loaded matrix reads from
  std::chrono::steady_clock::time_point last_write{};

  VecFile() = default;
  VecFile(const VecFile&) = delete;
  VecFile& operator=(const VecFile&) = delete;
  ~VecFile() {
    if (fd >= 0) ::close(fd);
  }
  std::size_t record() const { return 8 + 4 * width; }

  // Opens and locks the file; false when another connection holds it.
  bool open() {
    if (fd >= 0) return true;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      fd = -1;
      return false;
    }
    return true;
  }
  static bool write_all(int f, const void* data, std::size_t n, off_t at) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::pwrite(f, p, n, at);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
      at += w;
    }
    return true;
  }
  static bool read_all(int f, void* data, std::size_t n, off_t at) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      const ssize_t r = ::pread(f, p, n, at);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
      at += r;
    }
    return true;
  }
  static bool write_header(int f, std::size_t width, std::int64_t generation, std::size_t count) {
    char h[kHeader] = {};
    std::memcpy(h, kMagic, 8);
    const std::uint64_t w = width, c = count;
    std::memcpy(h + 8, &w, 8);
    std::memcpy(h + 16, &generation, 8);
    std::memcpy(h + 24, &c, 8);
    return write_all(f, h, kHeader, 0);
  }
  // Marks the file as changing (once per run of writes).
  bool begin_change() {
    last_write = std::chrono::steady_clock::now();
    if (dirty) return true;
    if (!write_header(fd, width, -1, count) || ::fdatasync(fd) != 0) return false;
    dirty = true;
    return true;
  }
  // Loads the records into `m` when the header says `generation`.
  bool load(Matrix& m, std::int64_t generation) {
    char h[kHeader];
    if (!read_all(fd, h, kHeader, 0) || std::memcmp(h, kMagic, 8) != 0) return false;
    std::uint64_t w, c;
    std::int64_t g;
    std::memcpy(&w, h + 8, 8);
    std::memcpy(&g, h + 16, 8);
    std::memcpy(&c, h + 24, 8);
    if (w != width || g != generation || g < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kHeader + c * record())
      return false;
    const std::size_t n = c;
    Matrix out;
    out.width = width;
    out.rowids.resize(n);
    out.alive.resize(n);
    // Whole chunks are used in place through a mapping; the last partial one is copied so
    // that appends can continue it.
    const std::size_t mapped_chunks = n / Matrix::kChunkRows;
    const std::size_t chunk_count = (n + Matrix::kChunkRows - 1) / Matrix::kChunkRows;
    const char* base = nullptr;
    if (mapped_chunks > 0) {
      const std::size_t length = kHeader + mapped_chunks * Matrix::kChunkRows * record();
      // Writable so that deletions mark their records with a store instead of a system call.
      void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) return false;
      ::madvise(p, length, MADV_WILLNEED);
      out.mapping = std::make_shared<Mapping>(p, length);
      base = static_cast<const char*>(p);
    }
    for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
      if (chunk < mapped_chunks) {
        out.chunks.push_back(reinterpret_cast<float*>(const_cast<char*>(
            base + kHeader + chunk * Matrix::kChunkRows * record() + 8)));
        out.strides.push_back(record() / 4);
      } else {
        out.add_owned_chunk();
      }
    }
    std::atomic<bool> ok{true};
    tbb::parallel_for(std::size_t{0}, chunk_count, [&](std::size_t chunk) {
      const std::size_t begin = chunk * Matrix::kChunkRows;
      const std::size_t rows = std::min(Matrix::kChunkRows, n - begin);
      const char* src = nullptr;
      std::vector<char> buf;
      if (chunk < mapped_chunks) {
        src = base + kHeader + begin * record();
      } else {
        buf.resize(rows * record());
        if (!read_all(fd, buf.data(), buf.size(), static_cast<off_t>(kHeader + begin * record()))) {
          ok = false;
          return;
        }
        src = buf.data();
      }
      for (std::size_t r = 0; r < rows; ++r) {
        std::int64_t id;
        std::memcpy(&id, src + r * record(), 8);
        out.rowids[begin + r] = id < 0 ? -id : id;
        out.alive[begin + r] = id > 0;
        if (chunk >= mapped_chunks)
          std::memcpy(const_cast<float*>(out.row(begin + r)), src + r * record() + 8, width * 4);
      }
    });
    if (!ok) return false;
    for (std::size_t s = 0; s < n; ++s) out.live += out.alive[s];
    for (std::size_t s = 1; s < n; ++s)
      if (out.rowids[s] <= out.rowids[s - 1]) return false;
    mapping = out.mapping;
    m = std::move(out);
    count = n;
    dirty = false;
    return true;
  }
  // Appends records for slots [first, m.slots()) of the matrix.
  void append(const Matrix& m, std::size_t first) {
    if (fd < 0 || needs_snapshot) return;
    if (first != count || !begin_change()) {
      needs_snapshot = true;
      return;
    }
    std::vector<char> buf((m.slots() - first) * record());
    for (std::size_t s = first; s < m.slots(); ++s) {
      char* r = buf.data() + (s - first) * record();
      std::memcpy(r, &m.rowids[s], 8);
      std::memcpy(r + 8, m.row(s), width * 4);
    }
    if (!write_all(fd, buf.data(), buf.size(), static_cast<off_t>(kHeader + count * record())))
      needs_snapshot = true;
    else
      count = m.slots();
  }
  void tombstone(std::size_t slot, std::int64_t rowid) {
    if (fd < 0 || needs_snapshot) return;
    if (slot >= count || !begin_change()) {
      needs_snapshot = true;
      return;
    }
    const std::int64_t neg = -rowid;
    const std::size_t at = kHeader + slot * record();
    if (mapping && at + 8 <= mapping->length)
      std::memcpy(static_cast<char*>(mapping->base) + at, &neg, 8);
    else if (!write_all(fd, &neg, 8, static_cast<off_t>(at)))
      needs_snapshot = true;
  }
  // Makes the header valid for `generation`: syncs the records first, or rewrites the whole file
  // from the matrix when the records no longer match it.
  void settle(const Matrix& m, std::int64_t generation) {
    if (fd < 0) return;
    if (needs_snapshot) {
      const std::string tmp = path + ".tmp";
      const int f = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (f < 0) return;
      bool ok = ::flock(f, LOCK_EX | LOCK_NB) == 0 && write_header(f, width, -1, m.slots());
      std::vector<char> buf;
      for (std::size_t s = 0; ok && s < m.slots(); s += 4096) {
        const std::size_t e = std::min(m.slots(), s + 4096);
        buf.resize((e - s) * record());
        for (std::size_t i = s; i < e; ++i) {
          const std::int64_t id = m.alive[i] ? m.rowids[i] : -m.rowids[i];
          std::memcpy(buf.data() + (i - s) * record(), &id, 8);
          std::memcpy(buf.data() + (i - s) * record() + 8, m.row(i), width * 4);
        }
        ok = write_all(f, buf.data(), buf.size(), static_cast<off_t>(kHeader + s * record()));
      }
      ok = ok && ::fdatasync(f) == 0 && write_header(f, width, generation, m.slots()) &&
           ::fdatasync(f) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
      if (!ok) {
        ::close(f);
        ::unlink(tmp.c_str());
        return;
      }
      ::close(fd);
      fd = f;
      mapping.reset();  // maps the replaced file
      count = m.slots();
      needs_snapshot = false;
      dirty = false;
      return;
    }
    if (!dirty) return;
    if (::fdatasync(fd) == 0 && write_header(fd, width, generation, count) && ::fdatasync(fd) == 0)
      dirty = false;
  }
};

struct Hit {
  float dist;
  std::uint32_t slot;
  bool operator<(const Hit& o) const { return dist < o.dist || (dist == o.dist && slot < o.slot); }
};

// The k smallest (distance, slot) pairs offered, in a buffer pruned with nth_element.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { buf_.reserve(2 * k + 64); }
  float threshold() const { return threshold_; }
  void offer(float d, std::uint32_t slot) {
    if (d > threshold_) return;
    buf_.push_back({d, slot});
    if (buf_.size() >= 2 * k_ + 64) prune();
  }
  void merge(const TopK& o) {
    for (const Hit& h : o.buf_) offer(h.dist, h.slot);
  }
  std::vector<Hit> finish() {
    std::sort(buf_.begin(), buf_.end());
    if (buf_.size() > k_) buf_.resize(k_);
    return std::move(buf_);
  }

 private:
  void prune() {
    std::nth_element(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(k_ - 1), buf_.end());
    threshold_ = buf_[k_ - 1].dist;
    buf_.resize(k_);
  }
  std::size_t k_;
  float threshold_ = std::numeric_limits<float>::infinity();
  std::vector<Hit> buf_;
};

void scan_range(const Matrix& m, const float* q, std::size_t begin, std::size_t end, TopK& top) {
  float dist[256];
  std::size_t s = begin;
  while (s < end) {
    // Stay within one chunk so that rows are contiguous.
    const std::size_t chunk_end = std::min(end, (s / Matrix::kChunkRows + 1) * Matrix::kChunkRows);
    const std::size_t n = std::min<std::size_t>(256, chunk_end - s);
    kernels::l2_rows(q, m.row(s), n, m.width, m.stride(s), dist);
    for (std::size_t i = 0; i < n; ++i)
      if (m.alive[s + i]) top.offer(dist[i], static_cast<std::uint32_t>(s + i));
    s += n;
  }
}

std::vector<Hit> search_all(const Matrix& m, const float* q, std::size_t k) {
  const std::size_t n = m.slots();
  if (n < 32768) {
    TopK top(k);
    scan_range(m, q, 0, n, top);
    return top.finish();
  }
  tbb::enumerable_thread_specific<TopK> tops([k] { return TopK(k); });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      scan_range(m, q, r.begin(), r.end(), tops.local());
                    });
  TopK all(k);
  for (const auto& t : tops) all.merge(t);
  return all.finish();
}

// One empty top-k set per query, of that query's k.
std::vector<TopK> fresh_tops(const std::vector<std::size_t>& ks) {
  std::vector<TopK> tops;
  tops.reserve(ks.size());
  for (std::size_t k : ks) tops.emplace_back(k);
  return tops;
}

// The pool threads' sets of a multi-query scan, one vector of them per thread.
using ThreadTops = tbb::enumerable_thread_specific<std::vector<TopK>>;

void merge_tops(std::vector<TopK>& all, const ThreadTops& per_thread) {
  for (const auto& t : per_thread)
    for (std::size_t qi = 0; qi < all.size(); ++qi) all[qi].merge(t[qi]);
}

std::vector<std::vector<Hit>> finish_tops(std::vector<TopK>& all) {
  std::vector<std::vector<Hit>> out;
  out.reserve(all.size());
  for (auto& t : all) out.push_back(t.finish());
  return out;
}

// Several queries over one pass of the matrix: each block of rows is read from memory once and
// scored against every query while it sits in cache. Each query's distances come from the same
// kernel and its hits are the k smallest (distance, slot) pairs, so the answers are exactly those
// of search_all one query at a time.
std::vector<std::vector<Hit>> search_many(const Matrix& m, const std::vector<const float*>& qs,
                                          const std::vector<std::size_t>& ks) {
  if (qs.size() == 1) return {search_all(m, qs[0], ks[0])};
  auto fresh = [&] { return fresh_tops(ks); };
  // 32 rows of up to 1,024 floats: a block stays in the core's L2 while every query reads it.
  constexpr std::size_t kBlock = 32;
  auto scan = [&](std::size_t begin, std::size_t end, std::vector<TopK>& tops) {
    float dist[kBlock];
    std::size_t s = begin;
    while (s < end) {
      const std::size_t chunk_end = std::min(end, (s / Matrix::kChunkRows + 1) * Matrix::kChunkRows);
      const std::size_t n = std::min(kBlock, chunk_end - s);
      for (std::size_t qi = 0; qi < qs.size(); ++qi) {
        kernels::l2_rows(qs[qi], m.row(s), n, m.width, m.stride(s), dist);
        for (std::size_t i = 0; i < n; ++i)
          if (m.alive[s + i]) tops[qi].offer(dist[i], static_cast<std::uint32_t>(s + i));
      }
      s += n;
    }
  };
  const std::size_t n = m.slots();
  std::vector<TopK> all = fresh();
  if (n < 32768) {
    scan(0, n, all);
  } else {
    ThreadTops tops(fresh);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192),
                      [&](const tbb::blocked_range<std::size_t>& r) { scan(r.begin(), r.end(), tops.local()); });
    merge_tops(all, tops);
  }
  return finish_tops(all);
}

// Searches of one row set (a matrix, or the rows of one prefix in one value index) share a pass
// over it when they arrive while a scan of it runs. Everyone in a batch holds the table's shared
// lock, so the matrix and the index are the same for all of them.
struct ScanKey {
  const void* rows = nullptr;  // the matrix, or the value index
  std::string prefix;          // with a value index: the prefix of its values
  bool operator==(const ScanKey&) const = default;
};
struct ScanKeyHash {
  std::size_t operator()(const ScanKey& k) const {
    return std::hash<const void*>()(k.rows) ^ (std::hash<std::string>()(k.prefix) * 31);
  }
};
struct ScanQuery {
  const float* q;
  std::size_t k;
};
using ScanBatcher = util::PassBatcher<ScanKey, ScanQuery, std::vector<Hit>, ScanKeyHash>;

ScanBatcher& scan_batcher() {
  static auto* b = new ScanBatcher;
  return *b;
}

// Runs `many(queries, limits)` for a batch of scan queries.
template <class Many>
auto split_queries(Many&& many) {
  return [many = std::forward<Many>(many)](const std::vector<ScanQuery>& batch) {
    std::vector<const float*> qs;
    std::vector<std::size_t> ks;
    for (const ScanQuery& s : batch) {
      qs.push_back(s.q);
      ks.push_back(s.k);
    }
    return many(qs, ks);
  };
}

// Scores the live ones of slots[b..e) into `top`; runs of consecutive slots within one chunk go
// through the kernel together, as a plain scan would.
void scan_slots(const Matrix& m, const float* q, const std::uint32_t* slots, std::size_t b, std::size_t e,
                TopK& top) {
  float dist[256];
  std::size_t i = b;
  while (i < e) {
    const std::uint32_t first = slots[i];
    const std::size_t chunk_end = (first / Matrix::kChunkRows + 1) * Matrix::kChunkRows;
    std::size_t n = 1;
    while (n < 256 && i + n < e && slots[i + n] == first + n && first + n < chunk_end) ++n;
    kernels::l2_rows(q, m.row(first), n, m.width, m.stride(first), dist);
    for (std::size_t r = 0; r < n; ++r)
      if (m.alive[first + r]) top.offer(dist[r], static_cast<std::uint32_t>(first + r));
    i += n;
  }
}

// Subsets of at least this many rows are scored on the data-parallel pool, in blocks of
// kSlotGrain: a block of 512 rows of 768 floats is 1.5 MB, enough to repay a task.
constexpr std::size_t kParallelSlots = 1024;
constexpr std::size_t kSlotGrain = 512;

// Scans the slots of several lists (each in any order; dead slots are skipped) for several
// queries in one pass: each run of consecutive slots is read from memory once and scored against
// every query while it sits in cache. Lists are split or grouped into pieces of about
// kSlotGrain slots for the pool. Each query's hits are the k smallest (distance, slot) pairs,
// the same as when it is scanned alone.
std::vector<std::vector<Hit>> search_lists(const Matrix& m, const std::vector<const float*>& qs,
                                           const std::vector<std::size_t>& ks,
                                           const std::vector<std::span<const std::uint32_t>>& lists) {
  struct Piece {
    const std::uint32_t* slots;
    std::size_t n;
  };
  std::vector<Piece> pieces;
  std::size_t total = 0;
  for (const auto& l : lists) {
    for (std::size_t b = 0; b < l.size(); b += kSlotGrain)
      pieces.push_back({l.data() + b, std::min(kSlotGrain, l.size() - b)});
    total += l.size();
  }
  auto fresh = [&] { return fresh_tops(ks); };
  auto scan = [&](const Piece& p, std::vector<TopK>& tops) {
    if (qs.size() == 1) {
      scan_slots(m, qs[0], p.slots, 0, p.n, tops[0]);
      return;
    }
    // 32 rows of up to 1,024 floats stay in the core's L2 while every query reads them.
    constexpr std::size_t kBlock = 32;
    for (std::size_t b = 0; b < p.n; b += kBlock) {
      const std::size_t e = std::min(p.n, b + kBlock);
      for (std::size_t qi = 0; qi < qs.size(); ++qi) scan_slots(m, qs[qi], p.slots, b, e, tops[qi]);
    }
  };
  std::vector<TopK> all = fresh();
  if (total < kParallelSlots) {
    for (const Piece& p : pieces) scan(p, all);
  } else {
    // Small pieces (short lists) go several to a task.
    const std::size_t grain = std::max<std::size_t>(1, kSlotGrain * pieces.size() / total);
    ThreadTops tops(fresh);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        auto& local = tops.local();
                        for (std::size_t i = r.begin(); i < r.end(); ++i) scan(pieces[i], local);
                      });
    merge_tops(all, tops);
  }
  return finish_tops(all);
}

// Scores the matching rows of a filter while SQLite still lists them: each block of resolved
// slots goes to the pool at once, so the scan overlaps the predicate's evaluation instead of
// following it. Hits are the k smallest (distance, slot) pairs, the same in any order of
// scoring, so the answer is that of scoring the whole list at once.
class StreamingSlotScan {
 public:
  StreamingSlotScan(const Matrix& m, const float* q, std::size_t k)
      : m_(m), q_(q), k_(k), tops_([k] { return TopK(k); }) {}
  ~StreamingSlotScan() {
    try {
      drain();  // an early return must not leave tasks reading the matrix
    } catch (...) {
    }
  }
  StreamingSlotScan(const StreamingSlotScan&) = delete;
  StreamingSlotScan& operator=(const StreamingSlotScan&) = delete;

  // Maps a matching rowid to its slot; rows without a live vector are skipped.
  void add(std::int64_t rowid) {
    // Rowids usually come in ascending runs, so the search starts where the last one ended.
    const auto begin = m_.rowids.begin();
    auto it = rowid > last_ ? std::lower_bound(begin + static_cast<std::ptrdiff_t>(hint_), m_.rowids.end(), rowid)
                            : std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(hint_), rowid);
    last_ = rowid;
    hint_ = static_cast<std::size_t>(it - begin);
    if (it == m_.rowids.end() || *it != rowid || !m_.alive[hint_]) return;
    if (!open_) open_ = std::make_unique<std::vector<std::uint32_t>>();
    open_->push_back(static_cast<std::uint32_t>(hint_));
    if (open_->size() == kSlotGrain) launch();
  }

  // Waits for the blocks, then the hits.
  std::vector<Hit> finish() {
    if (blocks_.empty()) {
      // Few rows: score them here, without a task.
      TopK top(k_);
      if (open_) {
        std::sort(open_->begin(), open_->end());
        scan_slots(m_, q_, open_->data(), 0, open_->size(), top);
      }
      return top.finish();
    }
    if (open_ && !open_->empty()) launch();
    drain();
    TopK top(k_);
    for (const auto& t : tops_) top.merge(t);
    return top.finish();
  }

 private:
  void launch() {
    blocks_.push_back(std::move(open_));
    std::vector<std::uint32_t>* block = blocks_.back().get();
    group_.run([this, block] {
      // Sorted, a block's consecutive slots go through the kernel together.
      auto& slots = *block;
      if (!std::is_sorted(slots.begin(), slots.end())) std::sort(slots.begin(), slots.end());
      scan_slots(m_, q_, slots.data(), 0, slots.size(), tops_.local());
    });
  }
  void drain() {
    if (drained_ || blocks_.empty()) return;
    drained_ = true;
    group_.wait();  // rethrows a task's exception
  }

  const Matrix& m_;
  const float* q_;
  std::size_t k_;
  std::int64_t last_ = std::numeric_limits<std::int64_t>::min();
  std::size_t hint_ = 0;
  std::unique_ptr<std::vector<std::uint32_t>> open_;
  std::vector<std::unique_ptr<std::vector<std::uint32_t>>> blocks_;
  tbb::enumerable_thread_specific<TopK> tops_;
  tbb::task_group group_;
  bool drained_ = false;
};

// The slots of one matrix grouped by the value of one text column, values in byte order, so
// that a prefix filter on the column is a range of values answered from memory. It holds for
// the table state it is stamped with; appends and deletes of this process keep it in step, any
// other change (an update, a reload, a compaction) leaves it to be built again.
struct ValueIndex {
  int field = -1;
  std::size_t matrix = 0;
  std::int64_t generation = -1;
  std::uint64_t layout = 0;
  std::uint64_t writes = 0;
  // Each value's slots ascending; a deleted row's slot stays, dead in the matrix.
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> slots;

  // The slot lists of every value that starts with `prefix`, in place.
  std::vector<std::span<const std::uint32_t>> matching(std::string_view prefix) const {
    std::vector<std::span<const std::uint32_t>> out;
    for (auto it = slots.lower_bound(prefix); it != slots.end() && starts_with_bytes(it->first, prefix); ++it)
      out.emplace_back(it->second);
    return out;
  }
};

}  // namespace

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

namespace {

Result<std::int64_t> read_generation(Db& db, std::int64_t id) {
  TOLVANE_TRY_ASSIGN(auto st, db.cached("SELECT generation FROM _catalog WHERE id = ?"));
  sqlite3_bind_int64(st.get(), 1, id);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 0));
  if (rc == SQLITE_DONE) return fail("table was dropped");
  return fail(db.err());
}

// The in-memory index of text column `field` over the slots of matrix `mi`, current for the
// caller's read transaction (which holds `t.mu` shared and saw `writes` and the matrices'
// generation); built from `db` when missing or stale.
Result<std::shared_ptr<const ValueIndex>> value_index(TableState& t, Db& db, int field, std::size_t mi,
                                                      std::uint64_t writes) {
  std::lock_guard l(t.value_mu);
  auto kept = std::find_if(t.value_indexes.begin(), t.value_indexes.end(),
                           [&](const auto& ix) { return ix->field == field && ix->matrix == mi; });
  if (kept != t.value_indexes.end() && (*kept)->generation == t.generation && (*kept)->layout == t.layout &&
      (*kept)->writes == writes)
    return std::shared_ptr<const ValueIndex>(*kept);
  auto ix = std::make_shared<ValueIndex>();
  ix->field = field;
  ix->matrix = mi;
  ix->generation = t.generation;
  ix->layout = t.layout;
  ix->writes = writes;
  TOLVANE_TRY_ASSIGN(auto st,
      db.prepare("SELECT rowid, " + quote_ident(t.schema.fields()[field].name) + " FROM " + t.data +
                 " ORDER BY rowid"));
  const Matrix& m = t.matrices[mi];
  std::size_t s = 0;
  auto last = ix->slots.end();
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(st.get(), 0);
    if (sqlite3_column_type(st.get(), 1) == SQLITE_NULL) continue;  // never matches a prefix
    while (s < m.slots() && m.rowids[s] < rowid) ++s;
    if (s == m.slots() || m.rowids[s] != rowid || !m.alive[s]) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
    const std::string_view value(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)));
    if (last == ix->slots.end() || last->first != value) last = ix->slots.try_emplace(std::string(value)).first;
    last->second.push_back(static_cast<std::uint32_t>(s));
  }
  if (rc != SQLITE_DONE) return fail(db.err());
  if (kept != t.value_indexes.end()) *kept = ix;
  else t.value_indexes.push_back(ix);
  return std::shared_ptr<const ValueIndex>(std::move(ix));
}

// Loads every vector column of the table from `db` (inside the caller's read transaction).
Status load_matrices(TableState& t, Db& db) {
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
    TOLVANE_TRY_ASSIGN(auto st, db.prepare(sql));
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      const std::int64_t rowid = sqlite3_column_int64(st.get(), 0);
      for (std::size_t i = 0; i < mats.size(); ++i) {
        const void* blob = sqlite3_column_blob(st.get(), static_cast<int>(i + 1));
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(st.get(), static_cast<int>(i + 1)));
        if (bytes != mats[i].width * sizeof(float)) return fail("damaged vector of row " + std::to_string(rowid));
        mats[i].append(rowid, static_cast<const float*>(blob));
      }
    }
    if (rc != SQLITE_DONE) return fail(db.err());
  }
  t.matrices = std::move(mats);
  return {};
}

// Makes the matrices current; the caller holds `t.mu` exclusively.
Status ensure_loaded(TableState& t) {
  TOLVANE_TRY_ASSIGN(auto db, t.conn->reader());
  Txn txn(*db);
  TOLVANE_TRY(txn.begin(false));
  TOLVANE_TRY_ASSIGN(auto gen, read_generation(*db, t.id));
  if (t.loaded && t.generation == gen) return {};
  t.loaded = false;
  if (t.files.empty()) {
    for (int f : t.vector_fields) {
      auto file = std::make_unique<VecFile>();
      file->path = (t.conn->folder / ("v" + std::to_string(t.id) + "_" + std::to_string(f) + ".vec")).string();
      file->width = static_cast<std::size_t>(t.schema.fields()[f].list_size);
      t.files.push_back(std::move(file));
    }
  }
  bool from_files = !t.files.empty();
  std::vector<Matrix> mats(t.files.size());
  for (std::size_t i = 0; i < t.files.size() && from_files; ++i)
    from_files = t.files[i]->open() && t.files[i]->load(mats[i], gen);
  if (from_files) {
    t.matrices = std::move(mats);
  } else {
    TOLVANE_TRY(load_matrices(t, *db));
    for (auto& f : t.files) {
      f->needs_snapshot = true;
      f->last_write = std::chrono::steady_clock::now();
    }
  }
  t.generation = gen;
  t.loaded = true;
  ++t.layout;
  return txn.commit();
}

// Settles the cache files of a table whose writes paused (or of every table when `all`).
void settle_files(TableState& t, bool all) {
  std::shared_lock lock(t.mu);
  std::lock_guard settling(t.settle_mu);
  if (!t.loaded || t.dropped) return;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    VecFile& f = *t.files[i];
    if ((f.dirty || f.needs_snapshot) && (all || now - f.last_write > std::chrono::seconds(1)))
      f.settle(t.matrices[i], t.generation);
  }
}

void bind_value(sqlite3_stmt* s, int pos, const Column& c, std::size_t row) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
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
            sqlite3_bind_int64(s, pos, static_cast<sqlite3_int64>(a.values[row]));
          }
        }
      },
      c);
}

// Appends a batch inside the caller's write transaction; returns the rowids given.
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
    if (want.type == DataType::Float64) {
      const auto& a = std::get<Float64Array>(batch.column(i));
      for (std::size_t r = 0; r < a.size(); ++r)
        if (a.is_valid(r) && std::isnan(a.values[r]))
          return fail("column '" + want.name + "' cannot store NaN");
    }
  }
  std::vector<std::int64_t> rowids;
  if (batch.num_rows() == 0) return rowids;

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
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, rowid);
    for (std::size_t j = 0; j < scalar.size(); ++j)
      bind_value(s, static_cast<int>(j + 2), batch.column(scalar[j]), r);
    if (sqlite3_step(s) != SQLITE_DONE) return fail(db.err());
    if (vins) {
      sqlite3_stmt* v = vins->get();
      sqlite3_reset(v);
      sqlite3_bind_int64(v, 1, rowid);
      for (std::size_t j = 0; j < t.vector_fields.size(); ++j)
        bind_value(v, static_cast<int>(j + 2), batch.column(t.vector_fields[j]), r);
      if (sqlite3_step(v) != SQLITE_DONE) return fail(db.err());
    }
    rowids.push_back(rowid);
  }
  return rowids;
}

Status bump_generation(Db& db, std::int64_t id) {
  TOLVANE_TRY_ASSIGN(auto st, db.cached("UPDATE _catalog SET generation = generation + 1 WHERE id = ?"));
  sqlite3_bind_int64(st.get(), 1, id);
  return db.run(st.get());
}

// Commits the writer's transaction while holding the table exclusively, then brings the
// in-memory matrices in step through `apply` (when they are loaded and were current), and each
// value index that was current through `keep` (one whose slots changed meaning is dropped).
template <class Apply, class Keep>
Status commit_in_step(TableState& t, Txn& txn, bool changed, Apply&& apply, Keep&& keep) {
  std::unique_lock lock(t.mu);
  TOLVANE_TRY(txn.commit());
  if (!changed) return {};
  const std::uint64_t writes = t.writes++;
  if (!t.loaded) return {};
  const std::int64_t generation = t.generation;
  const std::uint64_t layout = t.layout;
  apply();
  ++t.generation;
  std::lock_guard l(t.value_mu);
  std::erase_if(t.value_indexes, [&](const std::shared_ptr<ValueIndex>& ix) {
    if (ix->generation != generation || ix->layout != layout || ix->writes != writes || t.layout != layout)
      return true;
    keep(*ix);
    ix->generation = t.generation;
    ix->writes = t.writes;
    return false;
  });
  return {};
}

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

void read_cell(sqlite3_stmt* s, int col, Column& out) {
  const bool null = sqlite3_column_type(s, col) == SQLITE_NULL;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, FixedSizeListArray>) {
          const auto* p = static_cast<const float*>(sqlite3_column_blob(s, col));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, col)) / sizeof(float);
          if (p && n == static_cast<std::size_t>(a.list_size)) a.values.insert(a.values.end(), p, p + n);
          else a.values.resize(a.values.size() + static_cast<std::size_t>(a.list_size), 0.0f);
        } else {
          if (null) {
            a.push_null();
          } else if constexpr (std::is_same_v<A, Utf8Array>) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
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


}  // namespace

namespace {

// Creates the indexes of text columns that `predicate` names, outside any transaction.
void ensure_indexes(TableState& t, std::string_view predicate, bool caller_holds_writer) {
  const auto missing = t.missing_indexes(predicate);
  if (missing.empty()) return;
  std::unique_lock<std::mutex> w(t.conn->write_mu, std::defer_lock);
  if (!caller_holds_writer) w.lock();
  std::vector<std::size_t> made;
  for (auto i : missing)
    if (t.conn->writer->exec(t.index_sql(i)).ok()) made.push_back(i);
  t.mark_indexed(made);
}

struct Selection {
  std::vector<Field> out;     // output schema
  std::vector<int> fields;    // table field per output column; -1 for `_distance`
};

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
    const Field& f = t.schema.fields()[sel.fields[i]];
    if (i) sql += ", ";
    if (f.type == DataType::FixedSizeList) {
      join = true;
      sql += "v." + quote_ident(f.name);
    } else {
      sql += "d." + quote_ident(f.name);
    }
  }
  if (sel.fields.empty()) sql += "d.rowid";
  sql += " FROM " + t.data + " AS d";
  if (join) sql += " JOIN " + t.vectors + " AS v ON v.rowid = d.rowid";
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
  if (sel.fields.empty()) return std::vector<RecordBatch>{};
  return finish_batches(sel, std::move(parts));
}

}  // namespace

// ---- Query ----

Query& Query::select(std::vector<std::string> columns) {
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
  if (vector_->size() != static_cast<std::size_t>(vf.list_size))
    return fail("the query vector has " + std::to_string(vector_->size()) +
                " values; column '" + vf.name + "' holds vectors of width " +
                std::to_string(vf.list_size));
  if (limit_ == 0) return std::vector<RecordBatch>{};
  const int mi = t.vector_slot(field);

  std::string fetch_sql = "SELECT rowid";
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

  for (int attempt = 0; attempt < 5; ++attempt) {
    std::shared_lock lock(t.mu);
    // Read before the snapshot starts: an update landing meanwhile leaves kept slots unmatched.
    const std::uint64_t writes = t.writes.load();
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
    std::vector<Hit> hits;
    if (where_.empty()) {
      hits = scan_batcher().run(
          {&m, {}}, {vector_->data(), limit_}, [&](const ScanQuery& s) { return search_all(m, s.q, s.k); },
          split_queries([&](const auto& qs, const auto& ks) { return search_many(m, qs, ks); }));
    } else {
      // A prefix filter on a text column is a range of the column's in-memory index.
      auto pf = parse_prefix_filter(where_);
      const int pf_field = pf ? t.schema.index_of(pf->column) : -1;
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
        StreamingSlotScan scan(m, vector_->data(), limit_);
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) scan.add(sqlite3_column_int64(st.get(), 0));
        if (rc != SQLITE_DONE) return fail(db->err());
        hits = scan.finish();
      }
    }

    std::vector<Column> cols = empty_columns(sel);
    TOLVANE_TRY_ASSIGN(auto fetch, db->cached(fetch_sql));
    for (const Hit& h : hits) {
      const std::int64_t rowid = m.rowids[h.slot];
      sqlite3_stmt* s = fetch.get();
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, rowid);
      const int rc = sqlite3_step(s);
      if (rc != SQLITE_ROW)
        return fail(rc == SQLITE_DONE ? "row " + std::to_string(rowid) + " vanished" : db->err());
      for (std::size_t i = 0; i < sel.fields.size(); ++i) {
        if (sel.fields[i] < 0) {
          std::get<Float32Array>(cols[i]).push(h.dist);
        } else if (fetch_col[i] >= 0) {
          read_cell(s, fetch_col[i], cols[i]);
        } else {
          const Matrix& other = t.matrices[static_cast<std::size_t>(t.vector_slot(sel.fields[i]))];
          const auto slot = other.slot_of(rowid);
          auto& a = std::get<FixedSizeListArray>(cols[i]);
          if (slot) a.values.insert(a.values.end(), other.row(*slot), other.row(*slot) + other.width);
          else a.values.resize(a.values.size() + other.width, 0.0f);
        }
      }
    }
    sqlite3_reset(fetch.get());
    TOLVANE_TRY(txn.commit());
    std::vector<std::vector<Column>> parts;
    parts.push_back(std::move(cols));
    return finish_batches(sel, std::move(parts));
  }
  return fail("the table kept changing during the search; try again");
}

// ---- Table ----

namespace {

// What keeps the vectors of a VectorRows readable: the matrix's chunks and its mapping.
struct MatrixStorage {
  std::vector<std::shared_ptr<float[]>> owned;
  std::shared_ptr<Mapping> mapping;
};

}  // namespace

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
  TOLVANE_TRY_ASSIGN(auto sel, resolve_selection(t, columns, false));
  std::string sql = "SELECT rowid";
  for (int f : sel.fields) {
    if (t.schema.fields()[f].type == DataType::FixedSizeList)
      return fail("column '" + t.schema.fields()[f].name + "' is a vector column");
    sql += ", " + quote_ident(t.schema.fields()[f].name);
  }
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
      if (slot >= m.slots() || m.rowids[slot] != rowid || !m.alive[slot])
        return fail("row " + std::to_string(rowid) + " has no vector");
      if (rows % kBatchRows == 0) parts.push_back(empty_columns(sel));
      auto& cols = parts.back();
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
  return fail("the table kept changing during the read; try again");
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
  if (rowids.empty()) return txn.commit();
  TOLVANE_TRY(bump_generation(db, t.id));
  return commit_in_step(t, txn, true, [&] {
    for (std::size_t j = 0; j < t.vector_fields.size(); ++j) {
      const auto& list = std::get<FixedSizeListArray>(batch.column(t.vector_fields[j]));
      const std::size_t first = t.matrices[j].slots();
      for (std::size_t r = 0; r < rowids.size(); ++r)
        t.matrices[j].append(rowids[r], list.row(r).data());
      if (j < t.files.size()) t.files[j]->append(t.matrices[j], first);
    }
  }, [&](ValueIndex& ix) {
    const auto& values = std::get<Utf8Array>(batch.column(static_cast<std::size_t>(ix.field)));
    const std::size_t first = t.matrices[ix.matrix].slots() - rowids.size();
    auto last = ix.slots.end();
    for (std::size_t r = 0; r < values.size(); ++r) {
      if (values.is_null(r)) continue;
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
  std::sort(gone.begin(), gone.end());
  return commit_in_step(t, txn, true, [&] {
    for (std::size_t j = 0; j < t.matrices.size(); ++j) {
      Matrix& m = t.matrices[j];
      VecFile* file = j < t.files.size() ? t.files[j].get() : nullptr;
      for (std::int64_t id : gone) {
        const auto slot = m.slot_of(id);
        if (!slot) continue;
        m.remove(id);
        if (file) file->tombstone(*slot, id);
      }
      // Keep scans from wading through mostly deleted rows.
      if (m.slots() > 4096 && m.live < m.slots() / 2) {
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

Status Table::update(std::string_view predicate, std::string_view column,
                     std::string_view value_sql) {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  const Field* f = t.schema.field(column);
  if (!f) return fail("no such column: " + std::string(column));
  if (f->type == DataType::FixedSizeList)
    return fail("vector column '" + f->name + "' cannot be updated");
  const std::string sql = "UPDATE " + t.data + " SET " + quote_ident(f->name) + " = (" +
                          std::string(value_sql) + ")" + t.where(predicate);
  std::lock_guard w(t.conn->write_mu);
  ensure_indexes(t, predicate, true);
  Db& db = *t.conn->writer;
  Txn txn(db);
  TOLVANE_TRY(txn.begin(true));
  TOLVANE_TRY_ASSIGN(auto st, db.prepare(sql));
  TOLVANE_TRY(db.run(st.get()));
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
    std::lock_guard l(t.cache_mu);
    if (auto it = t.counts.find(key); it != t.counts.end() && it->second.first == stamp) return it->second.second;
  }
  TOLVANE_TRY_ASSIGN(auto st, db->cached(sql));
  if (sqlite3_step(st.get()) != SQLITE_ROW) return fail(db->err());
  const auto n = static_cast<std::int64_t>(sqlite3_column_int64(st.get(), 0));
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

Status Table::create_index(std::string_view column) {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  const Field* f = t.schema.field(column);
  if (!f) return fail("no such column: " + std::string(column));
  if (f->type != DataType::FixedSizeList)
    return fail("column '" + f->name + "' is not a vector column");
  {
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

Status Table::optimize() {
  TableState& t = *state_;
  TOLVANE_TRY(t.check());
  {
    std::unique_lock lock(t.mu);
    for (std::size_t j = 0; j < t.matrices.size(); ++j) {
      const std::size_t before = t.matrices[j].slots();
      t.matrices[j].compact();
      if (t.matrices[j].slots() != before) {
        ++t.layout;
        if (j < t.files.size()) t.files[j]->needs_snapshot = true;
      }
    }
  }
  settle_files(t, true);
  std::lock_guard w(t.conn->write_mu);
  Db& db = *t.conn->writer;
  if (!t.vector_fields.empty()) {
    Txn txn(db);
    TOLVANE_TRY(txn.begin(true));
    TOLVANE_TRY(db.exec("DELETE FROM " + t.vectors + " WHERE rowid IN (SELECT rowid FROM " +
                        t.garbage + ")"));
    TOLVANE_TRY(db.exec("DELETE FROM " + t.garbage));
    TOLVANE_TRY(txn.commit());
  }
  TOLVANE_TRY(db.exec("PRAGMA optimize"));
  return db.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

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

std::uint64_t shared_scan_queries() { return scan_batcher().shared(); }

}  // namespace tolvane::platform::vecdb
