// Exact nearest-neighbour scans of a matrix: of all its rows, of lists of slots, of the rows a
// filter resolves while SQLite still lists them; and the sharing of a scan by searches that
// arrive together.
#pragma once

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/pass_batcher.hpp"
#include "vecdb/detail/matrix.hpp"

namespace tolvane::platform::vecdb {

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

std::vector<Hit> search_all(const Matrix& m, const float* q, std::size_t k);

// Several queries over one pass of the matrix: each block of rows is read from memory once and
// scored against every query while it sits in cache. Each query's distances come from the same
// kernel and its hits are the k smallest (distance, slot) pairs, so the answers are exactly those
// of search_all one query at a time.
std::vector<std::vector<Hit>> search_many(const Matrix& m, const std::vector<const float*>& qs,
                                          const std::vector<std::size_t>& ks);

// Scans the slots of several lists (each in any order; dead slots are skipped) for several
// queries in one pass: each run of consecutive slots is read from memory once and scored against
// every query while it sits in cache. Lists are split or grouped into pieces of about
// kSlotGrain slots for the pool. Each query's hits are the k smallest (distance, slot) pairs,
// the same as when it is scanned alone.
std::vector<std::vector<Hit>> search_lists(const Matrix& m, const std::vector<const float*>& qs,
                                           const std::vector<std::size_t>& ks,
                                           const std::vector<std::span<const std::uint32_t>>& lists);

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

ScanBatcher& scan_batcher();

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

// Scores the matching rows of a filter while SQLite still lists them: each block of resolved
// slots goes to the pool at once, so the scan overlaps the predicate's evaluation instead of
// following it. Hits are the k smallest (distance, slot) pairs, the same in any order of
// scoring, so the answer is that of scoring the whole list at once.
class StreamingSlotScan {
 public:
  StreamingSlotScan(const Matrix& m, const float* q, std::size_t k);
  ~StreamingSlotScan();
  StreamingSlotScan(const StreamingSlotScan&) = delete;
  StreamingSlotScan& operator=(const StreamingSlotScan&) = delete;

  // Maps a matching rowid to its slot; rows without a live vector are skipped.
  void add(std::int64_t rowid);

  // Waits for the blocks, then the hits.
  std::vector<Hit> finish();

 private:
  void launch();
  void drain();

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

}  // namespace tolvane::platform::vecdb
