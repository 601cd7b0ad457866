// The in-memory matrix of one vector column.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tolvane::platform::vecdb {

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

// One vector column held in memory: rows in chunks, rowids ascending, deleted rows tombstoned.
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

}  // namespace tolvane::platform::vecdb
