// In-memory indexes of text columns, which answer the prefix filters of searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vecdb/detail/sqlite.hpp"
#include "vecdb/vecdb.hpp"

namespace tolvane::platform::vecdb {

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

// The in-memory index of text column `field` over the slots of matrix `mi`, current for the
// caller's read transaction (which holds `t.mu` shared and saw `writes` and the matrices'
// generation); built from `db` when missing or stale.
Result<std::shared_ptr<const ValueIndex>> value_index(TableState& t, Db& db, int field, std::size_t mi,
                                                      std::uint64_t writes);

}  // namespace tolvane::platform::vecdb
