// Exact nearest-neighbour scans on the data-parallel pool.
#include "vecdb/detail/scan.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "vecdb/kernels.hpp"

namespace tolvane::platform::vecdb {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

ScanBatcher& scan_batcher() {
  static auto* b = new ScanBatcher;
  return *b;
}

namespace {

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

}  // namespace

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

StreamingSlotScan::StreamingSlotScan(const Matrix& m, const float* q, std::size_t k)
    : m_(m), q_(q), k_(k), tops_([k] { return TopK(k); }) {}

StreamingSlotScan::~StreamingSlotScan() {
  try {
    drain();  // an early return must not leave tasks reading the matrix
  } catch (...) {
  }
}

void StreamingSlotScan::add(std::int64_t rowid) {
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

std::vector<Hit> StreamingSlotScan::finish() {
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

void StreamingSlotScan::launch() {
  blocks_.push_back(std::move(open_));
  std::vector<std::uint32_t>* block = blocks_.back().get();
  group_.run([this, block] {
    // Sorted, a block's consecutive slots go through the kernel together.
    auto& slots = *block;
    if (!std::is_sorted(slots.begin(), slots.end())) std::sort(slots.begin(), slots.end());
    scan_slots(m_, q_, slots.data(), 0, slots.size(), tops_.local());
  });
}

void StreamingSlotScan::drain() {
  if (drained_ || blocks_.empty()) return;
  drained_ = true;
  group_.wait();  // rethrows a task's exception
}

std::uint64_t shared_scan_queries() { return scan_batcher().shared(); }

}  // namespace tolvane::platform::vecdb
