// Taking media out of the index (a whole library folder, or single files) and the library's
// size.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/app_state.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "platform/dirs.hpp"
#include "platform/runtime.hpp"

namespace tolvane::library {

// The index tables that hold rows by file path and library folder, in deletion order.
inline constexpr const char* kPathTables[] = {"library", "speech", "captions", "ocr", "faces"};

// Frames by row count, files by distinct paths; failures count as 0.
index::LibraryCounts counts_of(const platform::vecdb::Table& table);

// The library's size; nothing when it is empty, unreachable, or built for another model than
// the selected one. The failure is the text of opening the table or reading its schema.
Result<std::optional<index::LibraryCounts>> library_counts(const platform::AppDirs& dirs, settings::AppState& state,
                                                    const index::model::ModelApp& model = index::model::ModelApp::system());

// Removes the files' rows from every index table, 200 paths per delete. A table whose delete
// fails keeps those rows while the others are cleaned, and the first failure is the answer.
Result<index::LibraryCounts> purge_paths(const platform::AppDirs& dirs, settings::AppState& state,
                                  const std::vector<std::string>& paths);

// Removes a library folder under the index lock: its rows in every table, its entries in
// sources.json, pending_imports.json and excluded.json, its probe-cache entries and its watch.
// Rows of files that another listed folder also holds are handed to that folder, not deleted.
// When rows cannot be handed over or deleted the answer is that failure and the folder stays
// listed (every table is still cleaned as far as it can be), so removing it again finishes it; a
// failure to rewrite sources.json is reported after the other bookkeeping ran.
platform::runtime::Task<Result<index::LibraryCounts>> purge_source(platform::AppDirs dirs, std::string folder,
                                                           std::shared_ptr<settings::AppState> state);
// The same for a caller that holds the index lock; blocks (walks the tables and bookkeeping).
Result<index::LibraryCounts> purge_source_locked(const platform::AppDirs& dirs, const std::string& folder,
                                                 settings::AppState& state);

}  // namespace tolvane::library
