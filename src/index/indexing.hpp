// The indexing pass: a library folder becomes rows of embedded frames in the `library` table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/app_state.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "index/passes.hpp"
#include "media/media.hpp"
#include "platform/dirs.hpp"
#include "platform/runtime.hpp"
#include "media/scan.hpp"

namespace tolvane::index {

inline constexpr std::size_t kFilesAhead = 3;

// What a pass needs of the application; tests root it in a temporary folder.
struct IndexEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  model::ModelApp model = model::ModelApp::system();
  media::MediaTools tools = media::default_media_tools();
  media::scan::ProbeCacheSlot* probe_cache = &media::scan::process_probe_cache();
  // After the pass: keep the folder watcher in step with sources.json.
  std::function<void()> sync_watched_folders;
  // After the pass: start (or re-run) the analysis passes.
  std::function<void()> start_analysis_passes;
  // Takes the files that left the folder or changed out of every index table (their
  // transcripts, captions, on-screen text and faces are stale too); none: only their `library`
  // rows are deleted.
  std::function<Status(const std::vector<std::string>& paths)> remove_files;
  // Files planned, extracted and preprocessed ahead of the one being embedded; 0 prepares
  // each file in turn.
  std::size_t files_ahead = kFilesAhead;
  // Rows are written at the latest this long after the last write (kFlushSeconds).
  double flush_seconds = kFlushSeconds;
};

inline constexpr std::size_t kFlushRows = 64;
// In the app data folder: the file whose rows are written only in part ({root, path, mtime}),
// so that a pass cut off within it resumes it instead of taking it for done.
inline constexpr const char* kPartialFileName = "indexing-partial.json";
inline constexpr std::size_t kDeleteChunk = 200;
inline constexpr std::int64_t kVectorIndexRows = 256;
inline constexpr std::uint32_t kFrameHeight = 320;

// "index-progress" {done, total, file}, sent application-wide.
void emit_index_progress(std::uint64_t done, std::uint64_t total, const std::string& file);

// One pass over `root`; the caller holds `state.index_lock`. Answers the counts of the whole
// table, or the first failure's text.
Result<LibraryCounts> index_library(const IndexEnv& env, const std::string& root, settings::AppState& state);

// Every indexing enters here: one pass at a time under the index lock, the folder marked
// pending while its pass runs, start and outcome logged with the elapsed time.
platform::runtime::Task<Result<LibraryCounts>> index_folder(IndexEnv env, std::string root,
                                                           std::shared_ptr<settings::AppState> state);

// The environment of the running application: its folders, tools, watcher and passes.
IndexEnv application_index_env();

}  // namespace tolvane::index
