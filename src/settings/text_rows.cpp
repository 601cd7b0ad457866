#include "settings/text_rows.hpp"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace tolvane::settings {

namespace {

// Chunks are mapped on their own, aligned to their size, so that a block finds its chunk from
// its address alone.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// A longer text takes its own allocation, so that a chunk's tail is never much wasted.
constexpr std::size_t kLongestInChunk = kChunkBytes / 16;

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

void* map_aligned_chunk() {
  void* p = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const auto aligned = round_up(start, kChunkBytes);
  if (aligned > start) ::munmap(p, aligned - start);
  const auto end = start + 2 * kChunkBytes;
  if (end > aligned + kChunkBytes) ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), end - aligned - kChunkBytes);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

// Counts the live blocks in the chunk, plus one while the arena is still filling it.
struct alignas(std::max_align_t) TextArena::Chunk {
  std::atomic<std::size_t> live{1};
};

TextArena::~TextArena() {
  if (chunk_ && chunk_->live.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(chunk_, kChunkBytes);
}

SharedText TextArena::operator()(std::string_view s) {
  if (s.empty()) return {};
  SharedText::check_size(s.size());
  const std::size_t need = round_up(sizeof(SharedText::Block) + s.size() + 1, alignof(SharedText::Block));
  if (need > kLongestInChunk) return SharedText(s);
  if (!chunk_ || used_ + need > kChunkBytes) {
    void* mem = map_aligned_chunk();
    if (chunk_ && chunk_->live.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(chunk_, kChunkBytes);
    chunk_ = new (mem) Chunk;
    used_ = sizeof(Chunk);
  }
  chunk_->live.fetch_add(1, std::memory_order_relaxed);
  SharedText::Block* b = SharedText::fill(reinterpret_cast<char*>(chunk_) + used_, s, SharedText::kInArena);
  used_ += need;
  return SharedText(b);
}

void TextArena::release(SharedText::Block* b) noexcept {
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(b) & ~(kChunkBytes - 1));
  b->~Block();
  if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(chunk, kChunkBytes);
}

}  // namespace tolvane::settings
