// Taking single files out of the library (to the trash, or only out of the index) and the
// disk space of the caches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "settings/app_state.hpp"
#include "index/library_table.hpp"
#include "platform/dirs.hpp"
#include "platform/runtime.hpp"
#include "util/result.hpp"

namespace tolvane::library {

// --- Removing and trashing items ----------------------------------------------------------------

// Moves one path to the trash; the platform's trash by default, replaced in tests.
using TrashFn = std::function<Status(const std::filesystem::path&)>;
TrashFn system_trash();

struct TrashOutcome {
  index::LibraryCounts summary;
  std::vector<std::string> failed;  // in the order of the request
};
// {"summary":{"videos":…,"frames":…},"failed":[…]}
std::string trash_outcome_json(const TrashOutcome& outcome);

// Moves each file to the trash, one after another, then removes the rows of those that moved
// from every index table. A file that could not be moved is logged and listed in `failed`;
// its rows stay. The failure is that of the row removal.
Result<TrashOutcome> trash_items(const platform::AppDirs& dirs, settings::AppState& state,
                                 const std::vector<std::string>& paths, const TrashFn& trash = system_trash());

// Removes the files' rows from every index table; with `exclude`, first adds the paths, as
// given, to excluded.json (rewritten only when one was new; its failures are silent).
Result<index::LibraryCounts> remove_items(const platform::AppDirs& dirs, settings::AppState& state,
                                   const std::vector<std::string>& paths, bool exclude);

// --- Cache sizes and clearing -------------------------------------------------------------------

// Bytes of every entry below `path` (itself included) that is neither a folder nor a symbolic
// link; links are not followed, unreadable entries are skipped; 0 when `path` is missing.
std::uint64_t folder_size(const std::filesystem::path& path);

// Megabytes, one decimal: round(bytes / 1 MiB × 10) / 10, halves away from zero.
double megabytes(std::uint64_t bytes);

struct CacheSizes {
  double thumbs_mb = 0, frames_mb = 0, index_mb = 0, total_mb = 0;
};
// thumbs and frames of the local data folder; the index database folder plus "indexes" of the
// app data folder; the total from the summed bytes. Never fails: what cannot be resolved is 0.
CacheSizes cache_sizes(const platform::AppDirs& dirs);
// {"thumbs_mb":…,"frames_mb":…,"index_mb":…,"total_mb":…}
std::string cache_sizes_json(const CacheSizes& sizes);

// Deletes the thumbnails, frames and the index database (with "indexes", session.json and
// sources.json) and answers the total measured before. The index lock is taken first, so no
// indexing pass or folder removal writes while the database goes; the cached connection and
// every cache of the database's rows are dropped before the files are deleted. Deletion
// failures are ignored.
platform::runtime::Task<double> clear_cache(platform::AppDirs dirs, std::shared_ptr<settings::AppState> state);
// The same steps for a caller that already holds the index lock.
double clear_cache_locked(const platform::AppDirs& dirs, settings::AppState& state);

}  // namespace tolvane::library
