// Frame captions as text search reads them: every row of the `captions` table, cached in the
// application state until a writer of the table empties the cache.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "index/app_state.hpp"
#include "index/text_rows.hpp"
#include "platform/dirs.hpp"

namespace tolvane::index {

using TextRows = std::shared_ptr<const std::vector<TextRow>>;

// Every row (path, name, text, t) of a captions-shaped table; an absent table reads as empty.
Result<TextRows> read_text_rows(platform::vecdb::Connection& conn, std::string_view table);

Result<TextRows> query_caption_rows(const platform::AppDirs& dirs, db::AppState& state);
void clear_caption_rows_cache(db::AppState& state);

}  // namespace tolvane::index
