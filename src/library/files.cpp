/*
 * Takes items out of the library and measures or clears its caches. Trashing and plain removal
 * both end in purge_paths, which drops the index rows and supplies the new counts. Sizes are
 * summed as bytes by a walk over open directory descriptors and rounded to megabytes only at the
 * end. Clearing measures first, drops what is held in memory, then deletes the database files;
 * clear_cache wraps that work in the index lock.
 */
#include "library/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <system_error>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "captions/captions.hpp"
#include "ocr/ocr.hpp"
#include "library/purge.hpp"
#include "speech/speech.hpp"
#include "platform/trash.hpp"
#include "settings/sources.hpp"
#include "util/json.hpp"

namespace tolvane::library {

namespace fs = std::filesystem;

TrashFn system_trash() { return [](const fs::path& p) { return platform::trash::move_to_trash(p); }; }

std::string trash_outcome_json(const TrashOutcome& outcome) {
  util::ordered_json failed = util::ordered_json::array();
  for (const auto& p : outcome.failed) failed.push_back(p);
  return "{\"summary\":" + library_counts_json(outcome.summary) + ",\"failed\":" + util::dump_compact(failed) + "}";
}

// If "b" of "a", "b", "c" can't be moved, the rows of "a" and "c" are purged and `failed` holds
// "b".
Result<TrashOutcome> trash_items(const platform::AppDirs& dirs, settings::AppState& state,
                                 const std::vector<std::string>& paths, const TrashFn& trash) {
  std::vector<std::string> trashed;
  TrashOutcome out;
  for (const auto& path : paths) {
    Status st = trash(fs::path(path));
    if (st) {
      trashed.push_back(path);
    } else {
      util::applog::logger(util::log_target::kIndexFiles)->warn("trash failed for {}: {}", path, st.error());
      out.failed.push_back(path);
    }
  }
  // Runs even when nothing moved, so the summary still carries the current counts. A failure here
  // doesn't bring moved files back from the trash.
  TOLVANE_TRY_ASSIGN(auto counts, purge_paths(dirs, state, trashed));
  out.summary = counts;
  return out;
}

// The files stay on disk. Exclusions are recorded before the purge and remain if it fails.
Result<index::LibraryCounts> remove_items(const platform::AppDirs& dirs, settings::AppState& state,
                                   const std::vector<std::string>& paths, bool exclude) {
  if (exclude) {
    settings::update_excluded(dirs, [&](settings::ExcludedPaths& set) { set.insert(paths.begin(), paths.end()); });
  }
  return purge_paths(dirs, state, paths);
}

namespace {

// Bytes of the regular files below the open folder `dir` (taken over and closed). Entries are
// opened relative to their folder, so depth and path length do not matter; an entry that
// cannot be read is skipped and the walk goes on with the next one. Links are not followed.
std::uint64_t tree_bytes(int dir) {
  // On success the stream owns the descriptor and closedir releases it; on failure it is still
  // ours to close.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Following "." would recurse into the same folder forever, and ".." would climb out of the
    // tree.
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW repeats the link check, since the entry may have been replaced after fstatat
      // looked at it.
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += tree_bytes(sub);
    }
  }
  ::closedir(d);
  return total;
}

}  // namespace

// Counts file lengths, not allocated disk blocks. A path that is itself a link gives 0.
std::uint64_t folder_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return dir < 0 ? 0 : tree_bytes(dir);
}

// For 1,600,000 bytes: 1.526 MiB, times 10 is 15.26, rounds to 15, gives 1.5.
double megabytes(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

CacheSizes cache_sizes(const platform::AppDirs& dirs) {
  std::uint64_t thumbs = 0, frames = 0, index = 0;
  if (auto local = dirs.local_data()) {
    thumbs = folder_size(*local / "thumbs");
    frames = folder_size(*local / "frames");
  }
  if (auto app = dirs.app_data()) {
    index = folder_size(*app / settings::kIndexDbFolder) + folder_size(*app / "indexes");
  }
  // Adding rounded values would lose small sizes: three caches of 41,943 bytes each show 0.0, yet
  // their sum is 0.12 MiB and shows 0.1.
  return {megabytes(thumbs), megabytes(frames), megabytes(index), megabytes(thumbs + frames + index)};
}

std::string cache_sizes_json(const CacheSizes& s) {
  util::ordered_json j;
  j["thumbs_mb"] = s.thumbs_mb;
  j["frames_mb"] = s.frames_mb;
  j["index_mb"] = s.index_mb;
  j["total_mb"] = s.total_mb;
  return util::dump_compact(j);
}

double clear_cache_locked(const platform::AppDirs& dirs, settings::AppState& state) {
  // Has to be measured before anything is deleted, as this is the value returned.
  const double total = cache_sizes(dirs).total_mb;
  std::error_code ec;
  if (auto local = dirs.local_data()) {
    fs::remove_all(*local / "thumbs", ec);
    fs::remove_all(*local / "frames", ec);
    // These two folders are put back empty; the index folders below are not.
    fs::create_directories(*local / "thumbs", ec);
    fs::create_directories(*local / "frames", ec);
  }
  // Everything read from the old database goes with it: the connection and the row caches of
  // text search, so no later reader sees rows of a library that no longer exists.
  state.db.clear();
  speech::clear_speech_rows_cache(state);
  captions::clear_caption_rows_cache(state);
  ocr::clear_ocr_rows_cache(state);
  state.text_vectors.clear();
  if (auto app = dirs.app_data()) {
    fs::remove_all(*app / settings::kIndexDbFolder, ec);
    fs::remove_all(*app / "indexes", ec);
    fs::remove(*app / "session.json", ec);
    fs::remove(*app / "sources.json", ec);
  }
  return total;
}

platform::runtime::Task<double> clear_cache(platform::AppDirs dirs, std::shared_ptr<settings::AppState> state) {
  auto guard = co_await state->index_lock.lock();
  // The lambda borrows the coroutine's own copies of `dirs` and `state`. They and the lock guard
  // live in its frame, which stays suspended until the blocking work is done.
  co_return co_await platform::runtime::blocking([&] { return clear_cache_locked(dirs, *state); });
}

}  // namespace tolvane::library
