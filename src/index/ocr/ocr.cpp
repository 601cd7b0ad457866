/*
 * Serves the rows of the ocr table from the cache in the application state and opens a database
 * connection only to fill it; a failed connection becomes the caller's error.
 */
#include "index/ocr/ocr.hpp"

#include "index/db.hpp"

namespace tolvane::index::ocr {

Result<TextRows> query_ocr_rows(const platform::AppDirs& dirs, db::AppState& state) {
  return state.ocr_rows.get_or_fill([&]() -> Result<TextRows> {
    auto conn = db::connect_db(dirs, state);
    if (!conn) return std::move(conn).take_error();
    return read_text_rows(**conn, "ocr");
  });
}

void clear_ocr_rows_cache(db::AppState& state) { state.ocr_rows.clear(); }

}  // namespace tolvane::index::ocr
