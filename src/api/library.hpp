// Operations of the local API's library side: the application handle that routes and jobs
// carry, the services they call (seams wired at start-up), the folder helpers of the session
// file, main-window events, the index job and the hybrid search.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/error.hpp"
#include "api/jobs.hpp"
#include "export/compose.hpp"
#include "settings/app_state.hpp"
#include "settings/settings.hpp"
#include "index/indexing.hpp"
#include "index/library_table.hpp"
#include "index/model.hpp"
#include "media/scan.hpp"
#include "index/shot.hpp"
#include "inference/models.hpp"
#include "platform/dirs.hpp"
#include "platform/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::api {

template <class T>
using Task = platform::runtime::Task<T>;
using Shots = std::vector<index::Shot>;

// The searches that the hybrid search combines. Each is awaited; none may throw.
struct SearchBackend {
  // Short visual phrases for a query; never fails (possibly empty).
  std::function<Task<std::vector<std::string>>(std::string text)> shot_phrases;
  // Frame search by description; it fails with ErrorCode::not_indexed for an empty index and
  // ErrorCode::reindex_required for a model change.
  std::function<Task<Result<Shots>>(std::string query, std::uint64_t top_k, std::optional<std::string> folder)>
      semantic_search;
  std::function<Task<Result<Shots>>(std::string query, std::uint64_t top_k, std::optional<std::string> folder)>
      text_search;
};

// One scanned media file, as the index job writes it into the session file.
using ScanItem = media::scan::ScanItem;

struct IndexCounts {
  std::uint64_t videos = 0;
  std::uint64_t frames = 0;
};

struct PersonSummary {
  std::string id, name, cover;
  std::uint64_t faces = 0, clips = 0;
};

struct PlaceRecord {
  std::string path;
  double lat = 0, lon = 0;
  bool manual = false;
  std::optional<std::array<std::string, 3>> place;  // city, region, country
};

// The library services the routes and the index job call.
struct LibraryBackend {
  // Synchronous (walks, probes, thumbnails): run on the blocking pool.
  std::function<Result<std::vector<ScanItem>>(const std::string& folder)> scan_folder;
  // Takes the index lock of the application state itself and holds it while it works.
  std::function<Task<Result<IndexCounts>>(std::string folder_key)> index_folder;
  // The caller holds the index lock.
  std::function<Task<Result<IndexCounts>>(std::string folder_key)> purge_source;
  // Counts of the `library` table; none when there is nothing (or nothing usable) indexed.
  std::function<Task<Result<std::optional<index::LibraryCounts>>>()> library_counts;
  std::function<Task<Result<std::vector<PersonSummary>>>()> people_summaries;
  std::function<Task<Result<Shots>>(std::string person_id)> find_person_clips;
  std::function<Task<Result<std::vector<PlaceRecord>>>()> places_list;
  // The tray's status entry ("Tolvane: " + text in headless mode); any thread.
  std::function<void(std::string_view)> set_tray_status;
  // Admits a folder to the asset scope of the page.
  std::function<void(const std::string&)> allow_folder;
};

// The film composer: renders the request and answers the film's path, emitting
// "export-progress" events while it works.
struct ExportBackend {
  std::function<Task<Result<std::string>>(exporter::ExportRequest req)> compose_timeline;
};

struct ApiBackend {
  SearchBackend search;
  LibraryBackend library;
  ExportBackend exporter;
};

// The application handle of routes and jobs.
struct ApiApp {
  std::shared_ptr<settings::AppState> state;
  platform::AppDirs dirs = platform::AppDirs::system();
  inference::models::ModelLocations models = inference::models::ModelLocations::system();
  std::string version;
  std::shared_ptr<const ApiBackend> backend;
  // The folder that holds the default export folder; none: the user's Videos folder.
  std::optional<std::filesystem::path> videos;
  // How long a folder removal waits for the index lock that something other than an index job
  // holds before it answers 409.
  std::chrono::milliseconds remove_wait{5000};
};

// The services of the running application: shot phrases, semantic and text search, the film
// composer, scanning, indexing and purging a folder, library counts from the `library` table
// (the width check asks `model_embed_dim`, skipped when it is empty or answers none), the tray
// and the asset scope.
ApiBackend default_backend(const platform::AppDirs& dirs, std::shared_ptr<settings::AppState> state,
                           std::function<std::optional<std::int32_t>()> model_embed_dim = {});
// The shot phrases of the settings in `dirs`. With `KeyPrompt::user` (the local API's searches
// and cuts, which the user asked for) a chat key kept in a locked keyring is read after the
// keyring's unlock prompt; with `never` the keyring asks nobody.
std::function<Task<std::vector<std::string>>(std::string text)> settings_shot_phrases(
    const platform::AppDirs& dirs, settings::KeyPrompt prompt, settings::KeyStore& keys = settings::system_key_store());
// `backend` as a sharing guest's searches use it: their phrases never make the keyring ask.
ApiBackend guest_backend(ApiBackend backend, const platform::AppDirs& dirs,
                         settings::KeyStore& keys = settings::system_key_store());

// The application's indexing environment over `dirs`: files that left a folder or changed
// leave every index table (through the removal of single files), not only `library`.
index::IndexEnv library_index_env(const platform::AppDirs& dirs, std::shared_ptr<settings::AppState> state);

// The selected model's embedding width for default_backend's width check, read from the model's
// configuration (or the model already loaded): answering a status request never loads it.
std::function<std::optional<std::int32_t>()> model_embed_dim_from_config(index::model::ModelApp app,
                                                                           std::shared_ptr<settings::AppState> state);

// Counts of the `library` table: none without a connection, table or rows, or when the stored
// vector width differs from `model_dim` (when known); runs on the blocking pool.
Task<Result<std::optional<index::LibraryCounts>>> library_counts(platform::AppDirs dirs,
                                                                 std::shared_ptr<settings::AppState> state,
                                                                 std::optional<std::int32_t> model_dim);

// --- Session file and folder helpers -----------------------------------------------------------

// Held by the local API around each read-modify-write of session.json.
std::mutex& session_lock();

// An existing folder's canonical path ("/"-rooted, links resolved), or the user's failure text.
Result<std::string> resolve_folder(std::string_view path);
// The folder without its trailing "/" ("/" itself stays "/"). "\" is an ordinary character.
std::string folder_key(std::string_view path);
// Whether `path` is the folder or lies below it (byte-wise; "/" holds every absolute path).
bool path_in_folder(std::string_view path, std::string_view folder);
// The item's text `path` member, or "".
std::string session_item_path(const util::json& item);

struct SessionUpdate {
  std::vector<std::string> sources;
  util::json items;  // an array
};
// The session with the folder's old items replaced by `new_items` and the folder listed once.
SessionUpdate add_folder_to_session(std::vector<std::string> sources, const util::json& items, std::string_view folder,
                                    std::vector<util::json> new_items);
util::json scan_item_to_json(const ScanItem& item);

// --- Main-window events ------------------------------------------------------------------------

// Sends `payload` as a JSON string under `event` to the page and the back-end listeners.
// Fails for a name outside letters, digits, "-", "/", ":" and "_".
Status emit_to_main(std::string_view event, std::string payload);

// --- Index job ---------------------------------------------------------------------------------

// Registers an "index" job and starts its task; a refusal carries the running job's id.
CreateJobResult start_index_job(const ApiApp& app, std::string folder);
Task<void> index_job_task(ApiApp app, std::string folder, std::string job_id);
// One "index-progress" payload ({done, total, file} or [done, total, file]) moves the job and
// the tray text; anything else is ignored.
void index_job_progress(const LibraryBackend& backend, const std::string& job_id, const util::json& payload);

// Indexing started outside the local API (the window's index_source: imports, folder changes,
// resumed imports) runs as an "index" job of the registry, so GET /v1/status and
// GET /v1/jobs/{id} show it; its result is {"folder", "frames", "videos"}. When another index
// job is running (which the status shows), the pass runs without a job of its own.
Task<Result<index::LibraryCounts>> index_folder_as_job(index::IndexEnv env, std::string root,
                                                       std::shared_ptr<settings::AppState> state,
                                                       std::function<void(std::string_view)> set_tray_status);

// --- Hybrid search -----------------------------------------------------------------------------

struct HybridResult {
  std::vector<std::string> phrases;
  Shots hits;
};
inline constexpr std::uint64_t kHybridMaxLimit = 60;
inline constexpr std::uint64_t kHybridPerSearch = 48;

// Semantic search per phrase plus one text search, merged by clip id, at most three hits per
// file, cut to the limit (clamped to 1..60).
Task<std::variant<HybridResult, ApiError>> hybrid_search(ApiApp app, std::string query, std::uint64_t limit);

std::size_t utf8_length(std::string_view text);
// (s × 0.4 + 0.7) × m in 32-bit floats, rounded after every step.
float rescale_text_score(float s, float m);

}  // namespace tolvane::api
