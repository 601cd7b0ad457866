/*
 * Loads caption rows for text search and shares them as one read-only list kept in the application
 * state. query_caption_rows connects and reads the table only when the cache needs filling;
 * clear_caption_rows_cache must follow a write to the table, or searches keep using the old rows.
 */
#include "index/captions.hpp"

#include "index/db.hpp"
#include "index/text.hpp"

namespace tolvane::index {

Result<TextRows> read_text_rows(platform::vecdb::Connection& conn, std::string_view table_name) {
  auto table = db::open_table_if_exists(conn, table_name);
  if (!table) return std::move(table).take_error();
  auto rows = std::make_shared<std::vector<TextRow>>();
  if (!*table) return TextRows(rows);
  auto batches = db::query_rows(**table, {"path", "name", "text", "t"});
  if (!batches) return std::move(batches).take_error();
  for (const auto& b : *batches) {
    const auto* path = db::string_column(b, "path");
    const auto* name = db::string_column(b, "name");
    const auto* text = db::string_column(b, "text");
    // A batch without one of the text columns is skipped whole, while a missing time column just
    // reads as 0.
    if (!path || !name || !text) continue;
    const auto* t = db::f64_column(b, "t");
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      // Rows without text are left out, so the list can be shorter than the table.
      if ((*text)[i].empty()) continue;
      rows->push_back({(*path)[i], (*name)[i], (*text)[i], normalize_search_text((*text)[i]), t ? (*t)[i] : 0.0});
    }
  }
  return TextRows(rows);
}

Result<TextRows> query_caption_rows(const platform::AppDirs& dirs, db::AppState& state) {
  return state.caption_rows.get_or_fill([&]() -> Result<TextRows> {
    auto conn = db::connect_db(dirs, state);
    if (!conn) return std::move(conn).take_error();
    return read_text_rows(**conn, "captions");
  });
}

void clear_caption_rows_cache(db::AppState& state) { state.caption_rows.clear(); }

}  // namespace tolvane::index
