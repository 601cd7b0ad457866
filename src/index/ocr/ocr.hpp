// On-screen text as text search reads it: every row of the `ocr` table, cached in the
// application state until a writer of the table empties the cache.
#pragma once

#include "index/captions.hpp"

namespace tolvane::index::ocr {

Result<TextRows> query_ocr_rows(const platform::AppDirs& dirs, db::AppState& state);
void clear_ocr_rows_cache(db::AppState& state);

}  // namespace tolvane::index::ocr
