/*
 * Builds and queries an open-addressed hash table from 64-bit text keys to rows of float vectors.
 * Both ways of building, from a loaded matrix or from keyed vectors copied into one buffer, end in
 * index(), which parses the keys in parallel but inserts them on one thread. find() repeats the
 * probe sequence of the insertion, so start slot and step must stay the same in both.
 */
#include "settings/text_vectors.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tolvane::settings {
namespace {

// Sixteen digits fill the 64 bits exactly, so the shift loses none; upper case is refused.
std::optional<std::uint64_t> parse_key(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : hex) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace

TextVecMap::TextVecMap(platform::vecdb::VectorRows vectors, std::span<const std::string_view> keys)
    : storage_(std::move(vectors.storage)), rows_(std::move(vectors.rows)), width_(vectors.width) {
  if (keys.size() != rows_.size()) throw std::invalid_argument("a text vector without its key");
  index(keys);
}

TextVecMap TextVecMap::of(const std::vector<std::pair<std::string, std::vector<float>>>& keyed) {
  TextVecMap m;
  m.width_ = keyed.empty() ? 0 : keyed.front().second.size();
  auto values = std::make_shared<std::vector<float>>();
  values->reserve(keyed.size() * m.width_);
  std::vector<std::string_view> keys;
  for (const auto& [key, v] : keyed) {
    if (v.size() != m.width_) throw std::invalid_argument("text vectors of different widths");
    values->insert(values->end(), v.begin(), v.end());
    keys.push_back(key);
  }
  // Row pointers are taken only after the last insert, since a reallocation would leave them
  // dangling.
  for (std::size_t i = 0; i < keyed.size(); ++i) m.rows_.push_back(values->data() + i * m.width_);
  m.storage_ = std::move(values);
  m.index(keys);
  return m;
}

void TextVecMap::index(std::span<const std::string_view> keys) {
  // A power of two lets a mask stand in for the modulo. It also exceeds the number of keys, so an
  // empty slot always ends a probe: 10 keys give 16 slots, 100 keys give 256.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, keys.size() + keys.size() / 2));
  slot_keys_.assign(capacity, 0);
  slot_rows_.assign(capacity, 0);
  std::vector<std::optional<std::uint64_t>> parsed(keys.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys.size(), 16384), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) parsed[i] = parse_key(keys[i]);
  });
  // In row order, so that a later row of a key replaces an earlier one; the slots of the keys a
  // little ahead are fetched meanwhile, the table being far larger than the caches.
  constexpr std::size_t kAhead = 16;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if (r + kAhead < keys.size() && parsed[r + kAhead]) {
      const std::size_t ahead = *parsed[r + kAhead] & (capacity - 1);
      __builtin_prefetch(&slot_rows_[ahead]);
      __builtin_prefetch(&slot_keys_[ahead]);
    }
    const auto& key = parsed[r];
    if (!key) continue;
    for (std::size_t s = *key & (capacity - 1);; s = (s + 1) & (capacity - 1)) {
      // Emptiness is judged by the row, not the key, because 0 is a valid key. A repeated key
      // skips both branches and only has its row overwritten, leaving keys_ unchanged.
      if (slot_rows_[s] == 0) {
        slot_keys_[s] = *key;
        ++keys_;
      } else if (slot_keys_[s] != *key) {
        continue;
      }
      slot_rows_[s] = static_cast<std::uint32_t>(r + 1);
      break;
    }
  }
}

std::uint32_t TextVecMap::find(std::uint64_t key) const {
  // A default-constructed map has no slots, and the mask below would wrap around.
  if (slot_rows_.empty()) return kNone;
  const std::size_t mask = slot_rows_.size() - 1;
  for (std::size_t s = key & mask; slot_rows_[s] != 0; s = (s + 1) & mask)
    if (slot_keys_[s] == key) return slot_rows_[s] - 1;
  return kNone;
}

}  // namespace tolvane::settings
