// In-memory indexes of text columns.
#include "vecdb/detail/value_index.hpp"

#include <algorithm>
#include <mutex>

#include "vecdb/detail/table_state.hpp"

namespace tolvane::platform::vecdb {

// Maps each distinct non-null text of one column to the ascending matrix slots of the live rows
// that hold it, reusing a kept index while generation, layout and write count all still match.
// Otherwise it walks the table and the matrix side by side in rowid order. The lock is held
// throughout, so a second caller waits and can then reuse the result.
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
  // Only moves forward, as both sides ascend: with matrix rowids 2, 5, 9, table row 5 takes it
  // from 0 to 1.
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
    // A run of equal values reuses the last entry, with no new string or lookup.
    if (last == ix->slots.end() || last->first != value) last = ix->slots.try_emplace(std::string(value)).first;
    last->second.push_back(static_cast<std::uint32_t>(s));
  }
  // An error midway drops the partial index and leaves the kept one in place.
  if (rc != SQLITE_DONE) return fail(db.err());
  if (kept != t.value_indexes.end()) *kept = ix;
  else t.value_indexes.push_back(ix);
  return std::shared_ptr<const ValueIndex>(std::move(ix));
}

}  // namespace tolvane::platform::vecdb
