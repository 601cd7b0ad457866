// The `textvec` table held in memory for text search: every row's vector read in place from the
// table's matrix (mapped from its vector cache file when the table has a valid one), and one
// index from a text's key to the row of its vector. Immutable once built, shared by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vecdb/vecdb.hpp"

namespace tolvane::settings {

class TextVecMap {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  TextVecMap() = default;
  // `keys[i]` is the key of `vectors.rows[i]`: 16 lower-case hexadecimal digits, as path_id
  // writes them (any other text is no key of a text and is never found). A later row of a key
  // replaces an earlier one.
  TextVecMap(platform::vecdb::VectorRows vectors, std::span<const std::string_view> keys);
  // Vectors held by the map itself, each under its key; all of one width.
  static TextVecMap of(const std::vector<std::pair<std::string, std::vector<float>>>& keyed);

  // Distinct keys.
  std::size_t size() const { return keys_; }
  bool empty() const { return keys_ == 0; }
  std::size_t width() const { return width_; }
  // Rows, keyed or not; row(r) for r below this.
  std::size_t rows() const { return rows_.size(); }
  // The row of the vector under a key (path_hash of its text), or kNone.
  std::uint32_t find(std::uint64_t key) const;
  bool contains(std::uint64_t key) const { return find(key) != kNone; }
  const float* row(std::uint32_t r) const { return rows_[r]; }
  std::span<const float> vector(std::uint32_t r) const { return {rows_[r], width_}; }

 private:
  void index(std::span<const std::string_view> keys);

  std::shared_ptr<const void> storage_;  // what keeps the rows readable
  std::vector<const float*> rows_;
  std::size_t width_ = 0;
  // Open addressing on the keys' low bits (SipHash values are evenly spread): a slot holds its
  // key and its row + 1, 0 when empty.
  std::vector<std::uint64_t> slot_keys_;
  std::vector<std::uint32_t> slot_rows_;
  std::size_t keys_ = 0;
};

}  // namespace tolvane::settings
