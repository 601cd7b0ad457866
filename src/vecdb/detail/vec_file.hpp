// The cache file of one vector matrix beside the database.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vecdb/detail/matrix.hpp"

namespace tolvane::platform::vecdb {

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
  ~VecFile();
  std::size_t record() const { return 8 + 4 * width; }

  // Opens and locks the file; false when another connection holds it.
  bool open();
  static bool write_all(int f, const void* data, std::size_t n, off_t at);
  static bool read_all(int f, void* data, std::size_t n, off_t at);
  static bool write_header(int f, std::size_t width, std::int64_t generation, std::size_t count);
  // Marks the file as changing (once per run of writes).
  bool begin_change();
  // Loads the records into `m` when the header says `generation`.
  bool load(Matrix& m, std::int64_t generation);
  // Appends records for slots [first, m.slots()) of the matrix.
  void append(const Matrix& m, std::size_t first);
  void tombstone(std::size_t slot, std::int64_t rowid);
  // Makes the header valid for `generation`: syncs the records first, or rewrites the whole file
  // from the matrix when the records no longer match it.
  void settle(const Matrix& m, std::int64_t generation);
};

}  // namespace tolvane::platform::vecdb
