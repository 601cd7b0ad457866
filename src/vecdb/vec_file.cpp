// The cache files of the vector matrices.
#include "vecdb/detail/vec_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace tolvane::platform::vecdb {

// Mirrors a matrix in a file of fixed-size records, each a rowid followed by its vector, where a
// negative rowid marks a deleted row. open() comes first and takes a lock that lasts until the
// descriptor closes. The first append or tombstone stamps the header with generation -1, which
// load() refuses, and settle() later stamps the real one. A change that cannot be applied in place
// sets needs_snapshot, after which further changes are skipped until settle() has written a whole
// new file.
VecFile::~VecFile() {
  if (fd >= 0) ::close(fd);
}

bool VecFile::open() {
  if (fd >= 0) return true;
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Fails at once instead of waiting when the lock is held elsewhere; resetting fd lets a later
  // call try again.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    fd = -1;
    return false;
  }
  return true;
}

bool VecFile::write_all(int f, const void* data, std::size_t n, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(f, p, n, at);
    // A short write continues from where it stopped; an error or no progress ends the loop.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    at += w;
  }
  return true;
}

bool VecFile::read_all(int f, void* data, std::size_t n, off_t at) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::pread(f, p, n, at);
    // Zero means end of file, so a truncated file counts as a failure.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
}

bool VecFile::write_header(int f, std::size_t width, std::int64_t generation, std::size_t count) {
  char h[kHeader] = {};
  std::memcpy(h, kMagic, 8);
  const std::uint64_t w = width, c = count;
  std::memcpy(h + 8, &w, 8);
  std::memcpy(h + 16, &generation, 8);
  std::memcpy(h + 24, &c, 8);
  return write_all(f, h, kHeader, 0);
}

// Has to run before any record is changed: the sync puts generation -1 on disk first, so a crash
// midway leaves a file that is reloaded from SQLite. While dirty is set, further changes skip the
// header write and sync.
bool VecFile::begin_change() {
  last_write = std::chrono::steady_clock::now();
  if (dirty) return true;
  if (!write_header(fd, width, -1, count) || ::fdatasync(fd) != 0) return false;
  dirty = true;
  return true;
}

bool VecFile::load(Matrix& m, std::int64_t generation) {
  char h[kHeader];
  if (!read_all(fd, h, kHeader, 0) || std::memcmp(h, kMagic, 8) != 0) return false;
  std::uint64_t w, c;
  std::int64_t g;
  std::memcpy(&w, h + 8, 8);
  std::memcpy(&g, h + 16, 8);
  std::memcpy(&c, h + 24, 8);
  if (w != width || g != generation || g < 0) return false;
  struct stat st {};
  // Touching a mapped page beyond the end of the file would raise SIGBUS, so the size is checked
  // before mapping.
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
  // Rounds up: rows for two and a half chunks give 2 mapped chunks and a chunk_count of 3.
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
      // Points past the 8-byte rowid of the chunk's first record, at its vector.
      out.chunks.push_back(reinterpret_cast<float*>(const_cast<char*>(
          base + kHeader + chunk * Matrix::kChunkRows * record() + 8)));
      // Counted in floats and spanning the rowid too: a 3080-byte record with 768 floats has a
      // stride of 770.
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
      // The sign carries the deletion mark: -42 becomes rowid 42 with alive false.
      out.rowids[begin + r] = id < 0 ? -id : id;
      out.alive[begin + r] = id > 0;
      if (chunk >= mapped_chunks)
        std::memcpy(const_cast<float*>(out.row(begin + r)), src + r * record() + 8, width * 4);
    }
  });
  if (!ok) return false;
  for (std::size_t s = 0; s < n; ++s) out.live += out.alive[s];
  // Rowids must strictly ascend, so a duplicate or disordered file is refused while m is still
  // untouched.
  for (std::size_t s = 1; s < n; ++s)
    if (out.rowids[s] <= out.rowids[s - 1]) return false;
  // Shared with the matrix so that tombstone() can store into it; taken before the move empties
  // out.
  mapping = out.mapping;
  m = std::move(out);
  count = n;
  dirty = false;
  return true;
}

void VecFile::append(const Matrix& m, std::size_t first) {
  if (fd < 0 || needs_snapshot) return;
  // New records must start exactly where the file ends: with count 100, a first of 120 would leave
  // a gap.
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
  // count grows only after the full write; the header gets the new value in settle().
  if (!write_all(fd, buf.data(), buf.size(), static_cast<off_t>(kHeader + count * record())))
    needs_snapshot = true;
  else
    count = m.slots();
}

void VecFile::tombstone(std::size_t slot, std::int64_t rowid) {
  if (fd < 0 || needs_snapshot) return;
  if (slot >= count || !begin_change()) {
    needs_snapshot = true;
    return;
  }
  const std::int64_t neg = -rowid;
  const std::size_t at = kHeader + slot * record();
  // Slots in chunks mapped by load() are marked through memory, those beyond the mapping with a
  // write. The vector itself stays.
  if (mapping && at + 8 <= mapping->length)
    std::memcpy(static_cast<char*>(mapping->base) + at, &neg, 8);
  else if (!write_all(fd, &neg, 8, static_cast<off_t>(at)))
    needs_snapshot = true;
}

void VecFile::settle(const Matrix& m, std::int64_t generation) {
  if (fd < 0) return;
  if (needs_snapshot) {
    const std::string tmp = path + ".tmp";
    const int f = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f < 0) return;
    // Locked before the rename, so the file is already held when it appears under the real path.
    bool ok = ::flock(f, LOCK_EX | LOCK_NB) == 0 && write_header(f, width, -1, m.slots());
    std::vector<char> buf;
    // Batches of 4096 records keep the buffer small however large the matrix is.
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
    // The records reach disk before the header names a real generation, and both before the
    // rename, so the path never shows a half-written snapshot.
    ok = ok && ::fdatasync(f) == 0 && write_header(f, width, generation, m.slots()) &&
         ::fdatasync(f) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0;
    // needs_snapshot stays set and the old file stays in place, so the next call tries again.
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
  // Same order as for a snapshot: records first, then the header that vouches for them. On failure
  // dirty remains set for a later retry.
  if (::fdatasync(fd) == 0 && write_header(fd, width, generation, count) && ::fdatasync(fd) == 0)
    dirty = false;
}

}  // namespace tolvane::platform::vecdb
