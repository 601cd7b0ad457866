/*
 * Connects the API to the indexing, search, face, place and export code. `default_backend` packs
 * these into callbacks, and `index_job_task` and `hybrid_search` reach them through the app's
 * backend. An index job scans, updates the session and indexes, in that order, while
 * "index-progress" events feed the job registry and the tray text. `hybrid_search` runs semantic
 * searches and a text search side by side and merges their hits. Many callbacks are coroutine
 * lambdas that read their captures through the closure, so a backend must outlive the calls made
 * on it.
 */
#include "api/library.hpp"
#include "api/tray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <unordered_map>

#include "index/text.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "captions/captions.hpp"
#include "settings/db.hpp"
#include "faces/people.hpp"
#include "index/indexing.hpp"
#include "ocr/ocr.hpp"
#include "places/places.hpp"
#include "library/purge.hpp"
#include "media/watch.hpp"
#include "search/search.hpp"
#include "search/text_search.hpp"
#include "settings/app_state.hpp"
#include "platform/events.hpp"
#include "shell/file_scope.hpp"
#include "shell/tray.hpp"
#include "search/query.hpp"
#include "settings/session.hpp"
#include "settings/settings.hpp"

namespace tolvane::api {
namespace fs = std::filesystem;
namespace rt = platform::runtime;
using util::json;

namespace {

template <class T>
std::function<Task<Result<T>>(std::string)> unavailable1(std::string name) {
  return [name](std::string) -> Task<Result<T>> { co_return fail("not available yet: " + name); };
}

// One computation at a time; a caller takes the result of the first computation that started
// after it called.
class CountFlight {
 public:
  using Value = Result<std::optional<index::LibraryCounts>>;

  // Works by numbering the computations. With none started, caller A needs number 1 and runs it. B
  // and C arrive meanwhile and need number 2, as number 1 began before them. When the gate opens,
  // B runs number 2, and C then finds `finished_` at 2 and takes `last_`. An error result is
  // shared in the same way.
  template <class Compute>
  Task<Value> run(Compute compute) {
    std::uint64_t need;
    {
      std::lock_guard l(mu_);
      need = started_ + 1;
    }
    // The gate is held across the await below, which `mu_` never is: a `std::mutex` must be
    // unlocked by the thread that locked it, and a coroutine may resume on another.
    auto turn = co_await gate_.lock();
    {
      std::lock_guard l(mu_);
      if (finished_ >= need && last_) co_return *last_;
    }
    std::uint64_t gen;
    {
      std::lock_guard l(mu_);
      gen = ++started_;
    }
    Value v = co_await compute();
    std::lock_guard l(mu_);
    finished_ = gen;
    last_ = v;
    co_return v;
  }

 private:
  std::mutex mu_;
  std::uint64_t started_ = 0, finished_ = 0;
  std::optional<Value> last_;
  util::AsyncMutex gate_;
};

}  // namespace

Task<Result<std::optional<index::LibraryCounts>>> library_counts(platform::AppDirs dirs,
                                                                 std::shared_ptr<settings::AppState> state,
                                                                 std::optional<std::int32_t> model_dim) {
  using Out = Result<std::optional<index::LibraryCounts>>;
  // Captured by reference: the values live in this frame while it waits.
  co_return co_await rt::blocking([&]() -> Out {
    // An empty optional means there is nothing usable to count: no connection, no table, no rows,
    // or stored vectors whose length differs from `model_dim`. A failure to open the table or to
    // read its schema is an error instead. Without a `model_dim` the length is not compared.
    auto conn = settings::connect_db(dirs, *state);
    if (!conn) return std::optional<index::LibraryCounts>();
    TOLVANE_TRY_ASSIGN(auto table, settings::open_library_table(**conn));
    if (!table) return std::optional<index::LibraryCounts>();
    auto rows = table->count_rows();
    if (!rows || *rows <= 0) return std::optional<index::LibraryCounts>();
    if (model_dim) {
      TOLVANE_TRY_ASSIGN(auto schema, table->schema());
      const auto stored = index::stored_vector_dim(schema);
      if (!stored || *stored != *model_dim) return std::optional<index::LibraryCounts>();
    }
    index::LibraryCounts c;
    c.frames = static_cast<std::uint64_t>(*rows);
    c.videos = index::table_paths(*table);
    return std::optional<index::LibraryCounts>(c);
  });
}

std::function<std::optional<std::int32_t>()> model_embed_dim_from_config(index::model::ModelApp app,
                                                                           std::shared_ptr<settings::AppState> state) {
  return [app = std::move(app), state = std::move(state)]() -> std::optional<std::int32_t> {
    const auto dim = index::model::selected_embed_dim(app, index::model::embedder_slot(*state));
    if (!dim || *dim > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(*dim);
  };
}

index::IndexEnv library_index_env(const platform::AppDirs& dirs, std::shared_ptr<settings::AppState> state) {
  index::IndexEnv env = index::application_index_env();
  env.dirs = dirs;
  env.sync_watched_folders = [dirs] { media::watch::sync_watched_folders(dirs); };
  env.remove_files = [dirs, state = std::move(state)](const std::vector<std::string>& paths) -> Status {
    TOLVANE_TRY(library::purge_paths(dirs, *state, paths));
    return {};
  };
  return env;
}

std::function<Task<std::vector<std::string>>(std::string text)> settings_shot_phrases(const platform::AppDirs& dirs,
                                                                                    settings::KeyPrompt prompt,
                                                                                    settings::KeyStore& keys) {
  // Holds the address of the key store, not a copy, so the store must outlive the returned
  // function.
  return [dirs, prompt, keys = &keys](std::string text) -> Task<std::vector<std::string>> {
    co_return co_await rt::blocking(
        [&] { return search::shot_phrases(search::phrase_settings(dirs, prompt, *keys), text); });
  };
}

// Swaps one callback and keeps copies of the rest, which go on sharing their state with the given
// backend's. The new callback passes `KeyPrompt::never` where `default_backend` passes
// `KeyPrompt::user`.
ApiBackend guest_backend(ApiBackend backend, const platform::AppDirs& dirs, settings::KeyStore& keys) {
  backend.search.shot_phrases = settings_shot_phrases(dirs, settings::KeyPrompt::never, keys);
  return backend;
}

ApiBackend default_backend(const platform::AppDirs& dirs, std::shared_ptr<settings::AppState> state,
                           std::function<std::optional<std::int32_t>()> model_embed_dim) {
  ApiBackend b;
  b.search.shot_phrases = settings_shot_phrases(dirs, settings::KeyPrompt::user);
  b.search.semantic_search = [dirs, state](std::string query, std::uint64_t top_k,
                                           std::optional<std::string> folder) -> Task<Result<Shots>> {
    co_return co_await rt::blocking([&]() { return search::semantic_search(dirs, *state, query, top_k, folder); });
  };
  b.search.text_search = [dirs, state](std::string query, std::uint64_t top_k,
                                       std::optional<std::string> folder) -> Task<Result<Shots>> {
    co_return co_await rt::blocking([&]() -> Result<Shots> {
      return search::text_search(query, top_k, folder, search::library_text_sources(dirs, *state));
    });
  };
  b.library.scan_folder = [dirs](const std::string& folder) -> Result<std::vector<ScanItem>> {
    media::scan::ScanEnv env;
    env.dirs = dirs;
    env.emit = platform::events::emit_json;
    return media::scan::scan_folder(env, folder);
  };
  b.library.index_folder = [dirs, state](std::string folder) -> Task<Result<IndexCounts>> {
    index::IndexEnv env = library_index_env(dirs, state);
    TOLVANE_CO_TRY_ASSIGN(auto counts, co_await index::index_folder(env, folder, state));
    co_return IndexCounts{counts.videos, counts.frames};
  };
  b.library.purge_source = [dirs, state](std::string folder) -> Task<Result<IndexCounts>> {
    TOLVANE_CO_TRY_ASSIGN(auto counts,
        co_await rt::blocking([&] { return library::purge_source_locked(dirs, folder, *state); }));
    co_return IndexCounts{counts.videos, counts.frames};
  };
  // Counting reads the whole `path` column; concurrent status requests share one count that
  // started after they arrived (so an answer never predates its request).
  auto flight = std::make_shared<CountFlight>();
  b.library.library_counts = [dirs, state, model_embed_dim, flight]() {
    // `model_embed_dim` is called inside the computation, so a caller that takes a shared count
    // does not ask for it again. An empty function means that the dimension is not compared.
    return flight->run([=]() { return library_counts(dirs, state, model_embed_dim ? model_embed_dim() : std::nullopt); });
  };
  b.library.people_summaries = [dirs, state]() -> Task<Result<std::vector<PersonSummary>>> {
    co_return co_await rt::blocking([&]() -> Result<std::vector<PersonSummary>> {
      TOLVANE_TRY_ASSIGN(auto people, faces::people_summaries(dirs, *state));
      std::vector<PersonSummary> out;
      out.reserve(people.size());
      for (auto& p : people) out.push_back({std::move(p.id), std::move(p.name), std::move(p.cover), p.faces, p.clips});
      return out;
    });
  };
  b.library.find_person_clips = [dirs, state](std::string id) -> Task<Result<Shots>> {
    co_return co_await rt::blocking([&]() { return faces::find_person_clips(dirs, *state, id); });
  };
  b.library.places_list = [dirs, state]() -> Task<Result<std::vector<PlaceRecord>>> {
    co_return co_await rt::blocking([&]() -> Result<std::vector<PlaceRecord>> {
      TOLVANE_TRY_ASSIGN(auto list, places::places_list(dirs, *state));
      std::vector<PlaceRecord> out;
      out.reserve(list.size());
      for (auto& r : list) {
        PlaceRecord p{std::move(r.path), r.lat, r.lon, r.manual, std::nullopt};
        if (r.place) p.place = std::array<std::string, 3>{r.place->city, r.place->region, r.place->country};
        out.push_back(std::move(p));
      }
      return out;
    });
  };
  b.library.set_tray_status = [](std::string_view text) { set_tray_status(text); };
  // Kept across restarts like a folder picked in the window: the library's pictures must still
  // load after the next start.
  b.library.allow_folder = [](const std::string& folder) {
    platform::shell::file_scope::allow_folder(folder, /*persist=*/true);
  };
  // The composer blocks while ffmpeg runs: on the blocking pool.
  b.exporter.compose_timeline = [dirs](exporter::ExportRequest req) -> Task<Result<std::string>> {
    // Can run only once, since it moves the request out of the frame. The references hold because
    // the frame waits for the result.
    auto work = [&dirs, &req] { return exporter::compose_timeline(dirs, std::move(req)); };
    co_return co_await rt::blocking(work);
  };
  return b;
}

// --- Session file and folder helpers -----------------------------------------------------------

std::mutex& session_lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

Result<std::string> resolve_folder(std::string_view path) {
  const std::string given(path);
  // The system would stop reading the path at a NUL byte and act on a different folder.
  if (given.find('\0') != std::string::npos) return fail("Pass a folder path without NUL bytes.");
  if (given.empty() || given.front() != '/') return fail("Pass an absolute folder path (got " + given + ").");
  std::error_code ec;
  // Resolves symbolic links and dot segments, so different spellings of one folder give the same
  // path; it fails when the path does not exist.
  const fs::path canon = fs::canonical(fs::path(given), ec);
  if (ec) return fail("Folder not found: " + given);
  if (!fs::is_directory(canon, ec)) return fail("Not a folder: " + given);
  return canon.string();
}

// Drops trailing slashes: "/v/a//" gives "/v/a". A path made only of slashes comes back as given,
// so "/" keeps its meaning.
std::string folder_key(std::string_view path) {
  if (path.empty()) return std::string();
  const auto last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return std::string(path);
  return std::string(path.substr(0, last + 1));
}

// The folder itself counts as inside; anything else needs a slash right after the folder's text.
// With "/v/a", "/v/a/x.mp4" is inside and "/v/ab/x.mp4" is not. For "/" the trimmed folder is
// empty, and every absolute path is inside. The comparison is purely textual.
bool path_in_folder(std::string_view path, std::string_view folder) {
  const auto last = folder.find_last_not_of('/');
  const std::string_view trimmed = last == std::string_view::npos ? std::string_view() : folder.substr(0, last + 1);
  if (path == trimmed) return true;
  return path.size() > trimmed.size() && path.substr(0, trimmed.size()) == trimmed && path[trimmed.size()] == '/';
}

// A malformed entry gives an empty path, which lies in no folder but the root, so
// `add_folder_to_session` otherwise keeps such entries.
std::string session_item_path(const json& item) {
  if (!item.is_object()) return std::string();
  auto it = item.find("path");
  if (it == item.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// A second scan replaces the folder's entries instead of doubling them: entries under the folder
// are dropped, the new ones go to the end, and those of other folders keep their order. Items that
// are not an array count as empty. The folder joins the sources only if no listed one has the same
// key.
SessionUpdate add_folder_to_session(std::vector<std::string> sources, const json& items, std::string_view folder,
                                    std::vector<json> new_items) {
  const std::string key = folder_key(folder);
  json kept = json::array();
  if (items.is_array()) {
    for (const auto& e : items) {
      if (!path_in_folder(session_item_path(e), key)) kept.push_back(e);
    }
  }
  for (auto& e : new_items) kept.push_back(std::move(e));
  const bool listed =
      std::any_of(sources.begin(), sources.end(), [&](const std::string& s) { return folder_key(s) == key; });
  if (!listed) sources.push_back(key);
  return SessionUpdate{std::move(sources), std::move(kept)};
}

json scan_item_to_json(const ScanItem& it) {
  auto finite = [](std::optional<double> v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); };
  return json{{"dur", finite(it.dur)}, {"format", it.format}, {"h", it.h},          {"id", it.id},
              {"kind", it.kind},       {"name", it.name},     {"path", it.path},    {"ratio", finite(it.ratio)},
              {"size", it.size},       {"thumb", it.thumb},   {"w", it.w}};
}

// --- Main-window events ------------------------------------------------------------------------

namespace {

// Letters and digits of any script (every non-ASCII scalar counts as such here), "-", "/",
// ":" and "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c >= 0x80) continue;
    if (std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_') continue;
    return false;
  }
  return true;
}

}  // namespace

Status emit_to_main(std::string_view event, std::string payload) {
  if (!valid_event_name(event)) return fail("invalid event name: " + std::string(event));
  platform::events::emit(event, json(std::move(payload)));
  return {};
}

// --- Index job ---------------------------------------------------------------------------------

namespace {

std::optional<std::uint64_t> as_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The unsigned test comes first, since values above the signed 64-bit range would not survive
  // the conversion here. Negative numbers give nothing, and neither do floating-point ones, not
  // even 3.0.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

struct ProgressEvt {
  std::uint64_t done = 0, total = 0;
  std::string file;
};

// Accepts an object with the three keys, or an array of exactly three values in the order done,
// total, file. Anything else, wrong types included, gives nothing, and `index_job_progress` then
// skips the event.
std::optional<ProgressEvt> read_progress(const json& p) {
  const json *done = nullptr, *total = nullptr, *file = nullptr;
  if (p.is_object()) {
    auto d = p.find("done"), t = p.find("total"), f = p.find("file");
    if (d == p.end() || t == p.end() || f == p.end()) return std::nullopt;
    done = &*d;
    total = &*t;
    file = &*f;
  } else if (p.is_array() && p.size() == 3) {
    done = &p[0];
    total = &p[1];
    file = &p[2];
  } else {
    return std::nullopt;
  }
  auto d = as_unsigned(*done), t = as_unsigned(*total);
  if (!d || !t || !file->is_string()) return std::nullopt;
  return ProgressEvt{*d, *t, file->get<std::string>()};
}

void tray(const LibraryBackend& b, std::string_view text) {
  if (b.set_tray_status) b.set_tray_status(text);
}

}  // namespace

// An event with 3 of 12 files done gives a progress of 0.25 and "Indexing 3/12". A total of 0 is
// shown as preparation, which also avoids dividing by zero.
void index_job_progress(const LibraryBackend& backend, const std::string& job_id, const json& payload) {
  auto evt = read_progress(payload);
  if (!evt) return;
  const double progress =
      evt->total == 0 ? 0.0 : static_cast<double>(evt->done) / static_cast<double>(evt->total);
  set_job_progress(job_id, progress, evt->file);
  tray(backend, evt->total == 0 ? std::string("Preparing\u2026")
                                : "Indexing " + std::to_string(evt->done) + "/" + std::to_string(evt->total));
}

Task<Result<index::LibraryCounts>> index_folder_as_job(index::IndexEnv env, std::string root,
                                                       std::shared_ptr<settings::AppState> state,
                                                       std::function<void(std::string_view)> set_tray_status) {
  std::optional<std::string> job_id;
  const CreateJobResult created = create_job("index");
  if (const auto* ok = std::get_if<JobAccepted>(&created)) job_id = ok->id;
  // Another index job is running, so this pass goes ahead without one: it reports no progress or
  // tray text from here, and its result still goes to the caller.
  if (!job_id) {
    auto pass = index::index_folder(std::move(env), root, std::move(state));
    co_return co_await std::move(pass);
  }

  auto progress_backend = std::make_shared<LibraryBackend>();
  progress_backend->set_tray_status = std::move(set_tray_status);
  const auto sub = platform::events::listen("index-progress", [progress_backend, id = *job_id](const json& payload) {
    index_job_progress(*progress_backend, id, payload);
  });
  Result<index::LibraryCounts> counts = fail("");
  std::exception_ptr thrown;
  try {
    auto pass = index::index_folder(std::move(env), root, std::move(state));
    counts = co_await std::move(pass);
  } catch (...) {  // the job and the subscription must still end
    thrown = std::current_exception();
  }
  // The subscription ends before `finish_job`, because `set_job_progress` would still write to a
  // finished job and replace its final progress and detail.
  platform::events::unlisten(sub);
  tray(*progress_backend, "Idle");
  if (thrown) {
    finish_job(*job_id, JobOutcome::failure("the indexing task failed"));
    // The caller sees the exception as it would without a job, but the job is already marked as
    // failed and does not block the next one.
    std::rethrow_exception(thrown);
  }
  if (counts) {
    finish_job(*job_id, JobOutcome::success(json{{"folder", root}, {"frames", counts->frames}, {"videos", counts->videos}}));
  } else {
    finish_job(*job_id, JobOutcome::failure(counts.error()));
  }
  co_return counts;
}

CreateJobResult start_index_job(const ApiApp& app, std::string folder) {
  CreateJobResult r = create_job("index");
  if (auto* ok = std::get_if<JobAccepted>(&r)) {
    rt::spawn_task([app, folder = std::move(folder), id = ok->id]() mutable {
      return index_job_task(std::move(app), std::move(folder), std::move(id));
    });
  }
  return r;
}

// Carries a job that `create_job` has already accepted through to `finish_job`. A failed step
// becomes a failure text in the outcome, and the single `finish_job` at the end frees the kind
// "index" for the next job.
Task<void> index_job_task(ApiApp app, std::string folder, std::string job_id) {
  const LibraryBackend& lb = app.backend->library;
  auto log = util::applog::logger(util::log_target::kApiLibrary);
  std::string key;
  std::uint64_t files = 0;
  // Steps up to the indexing; a failure text ends the job.
  auto prepare = [&]() -> Task<Status> {
    std::error_code ec;
    if (!fs::is_directory(fs::path(folder), ec)) co_return fail("Not a folder: " + folder);
    key = folder_key(folder);
    if (lb.allow_folder) lb.allow_folder(folder);
    auto scanned = co_await rt::blocking([&]() -> Result<std::vector<ScanItem>> {
      try {
        if (!lb.scan_folder) return fail("not available yet: scan_folder");
        return lb.scan_folder(key);
      } catch (const std::exception& e) {
        return fail(std::string("the scan task failed: ") + e.what());
      }
    });
    TOLVANE_CO_TRY(scanned);
    files = scanned->size();
    std::vector<json> new_items;
    new_items.reserve(scanned->size());
    for (const auto& item : *scanned) new_items.push_back(scan_item_to_json(item));
    {
      // The scan is over before the lock is taken, so other session updates do not wait for it,
      // and no `co_await` falls inside the block. Without a stored session the update starts from
      // an empty one.
      std::lock_guard l(session_lock());
      auto session = settings::read_session(app.dirs);
      settings::Session s = session ? std::move(*session) : settings::Session{{}, json()};
      SessionUpdate up = add_folder_to_session(std::move(s.sources), s.items, key, std::move(new_items));
      auto st = settings::write_session(app.dirs, up.sources, up.items);
      if (!st) co_return st;
    }
    (void)emit_to_main("library-changed", key);  // fails only for an invalid event name
    co_return Status{};
  };

  JobOutcome outcome = JobOutcome::failure("");
  Status prepared = co_await prepare();
  if (!prepared) {
    outcome = JobOutcome::failure(prepared.error());
  } else {
    auto backend = app.backend;  // kept alive by the listener for as long as it is subscribed
    const auto sub = platform::events::listen(
        "index-progress", [backend, id = job_id](const json& payload) { index_job_progress(backend->library, id, payload); });
    Result<IndexCounts> indexed = fail("not available yet: index_folder");
    try {
      if (lb.index_folder) indexed = co_await lb.index_folder(key);
    } catch (const std::exception& e) {  // the subscription must still end below
      indexed = fail(std::string("the indexing task failed: ") + e.what());
    }
    platform::events::unlisten(sub);
    tray(lb, "Idle");
    if (indexed) {
      (void)emit_to_main("library-changed", key);  // fails only for an invalid event name
      util::json result = {{"files", files}, {"folder", key}, {"frames", indexed->frames}, {"videos", indexed->videos}};
      outcome = JobOutcome::success(std::move(result));
    } else {
      outcome = JobOutcome::failure(indexed.error());
    }
  }
  if (!outcome.ok) log->error("api add folder failed: {}", outcome.error);
  finish_job(job_id, std::move(outcome));
}

// --- Hybrid search -----------------------------------------------------------------------------

namespace {

// The text half of a hybrid search. It owns what it uses: it runs beside the search that
// started it and may outlive it.
Task<Result<Shots>> hybrid_text_half(std::shared_ptr<const ApiBackend> backend, std::string q) {
  // Without a text search this half is empty, not failed; `hybrid_search` goes on with the
  // semantic hits.
  if (!backend->search.text_search) co_return Shots{};
  co_return co_await backend->search.text_search(std::move(q), kHybridPerSearch, std::nullopt);
}

// One phrase's semantic search, owning what it uses as the text half does.
Task<Result<Shots>> hybrid_semantic_half(std::shared_ptr<const ApiBackend> backend, std::string phrase) {
  // Without a semantic search every phrase fails, which `hybrid_search` reports only if the text
  // search finds nothing either.
  if (!backend->search.semantic_search) co_return fail("not available yet: semantic_search");
  co_return co_await backend->search.semantic_search(std::move(phrase), kHybridPerSearch, std::nullopt);
}

}  // namespace

// Counts the bytes that are not continuation bytes (10xxxxxx), so "é" is two bytes but one
// character. The text is not validated.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

// Brings a text score onto the scale of the semantic ones, whose best is `m`. Scores from 0 to 1
// land between 0.7 m and 1.1 m: with s = 0.5 and m = 0.8, 0.2 + 0.7 = 0.9, and the result is 0.72.
// A text hit scoring above 0.75 thus outranks the best semantic one.
float rescale_text_score(float s, float m) {
  // Separate volatile steps: no fused multiply-add, one rounding per operation.
  volatile float a = s * 0.4f;
  volatile float b = a + 0.7f;
  volatile float c = b * m;
  return c;
}

Task<std::variant<HybridResult, ApiError>> hybrid_search(ApiApp app, std::string query, std::uint64_t limit) {
  const SearchBackend& sb = app.backend->search;
  const std::string q = std::string(index::trim_unicode_space(query));
  if (utf8_length(q) < 2) co_return api_bad_request("Query is too short.");
  limit = std::clamp<std::uint64_t>(limit, 1, kHybridMaxLimit);

  std::vector<std::string> phrases;
  if (sb.shot_phrases) phrases = co_await sb.shot_phrases(q);
  if (phrases.empty()) phrases.push_back(q);

  // The text search runs beside the semantic ones.
  auto text_search = rt::start(hybrid_text_half(app.backend, q));

  // The phrases' searches run side by side too, so that they share their passes over the
  // vectors; their answers are taken in phrase order.
  std::vector<rt::Started<Result<Shots>>> semantic;
  semantic.reserve(phrases.size());
  // All searches are started before the first wait below; waiting inside this loop would run them
  // one after another.
  for (const auto& p : phrases) semantic.push_back(rt::start(hybrid_semantic_half(app.backend, p)));
  std::vector<Shots> lists;
  std::optional<Error> failure;
  for (auto& started : semantic) {
    Result<Shots> r = co_await started.wait();
    if (r) {
      lists.push_back(std::move(*r));
    } else {
      // The last failure is kept and is reported only when the final list is empty, so one failed
      // phrase does not spoil the hits of the others.
      failure = std::move(r).take_error();
    }
  }
  Shots text_hits;
  // A failed text search counts as one without hits, and its error is dropped.
  if (auto r = co_await text_search.wait()) text_hits = std::move(*r);

  float m = 0.0f;
  for (const auto& l : lists)
    for (const auto& s : l)
      if (!std::isnan(s.score) && s.score > m) m = s.score;
  // With no positive semantic score, a factor of 1 keeps the text scores from collapsing to zero.
  if (!(m > 0.0f)) m = 1.0f;
  for (auto& s : text_hits) s.score = rescale_text_score(s.score, m);
  lists.push_back(std::move(text_hits));

  // A shot found by several searches appears once, with its highest score: 0.6 from a phrase and
  // 0.72 from the text search leave 0.72. On equal scores the earlier list wins, so a semantic hit
  // stays ahead of a text hit.
  std::unordered_map<std::string, index::Shot> merged;
  for (auto& l : lists) {
    for (auto& s : l) {
      auto it = merged.find(s.id);
      if (it == merged.end()) {
        merged.emplace(s.id, std::move(s));
      } else if (!(it->second.score >= s.score)) {
        it->second = std::move(s);
      }
    }
  }
  Shots all;
  all.reserve(merged.size());
  for (auto& [id, s] : merged) all.push_back(std::move(s));
  // Score descending, then id ascending; NaN scores after every number.
  std::sort(all.begin(), all.end(), [](const index::Shot& a, const index::Shot& b) {
    // Without the NaN test the comparison would not be a strict weak ordering, which `std::sort`
    // requires. Ids are unique after the merge, so the order is fully decided and does not depend
    // on how the map iterates.
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  });
  Shots out;
  std::unordered_map<std::string, std::size_t> per_file;
  for (auto& s : all) {
    if (out.size() >= limit) break;
    auto& n = per_file[s.path];
    // Each file gives at most three shots, its best ones, as the list is sorted. Skipped shots do
    // not count against the limit: with 0.9, 0.8, 0.7 and 0.6 in one file, the fourth gives way to
    // the next file's shot.
    if (n >= 3) continue;
    ++n;
    out.push_back(std::move(s));
  }
  if (out.empty() && failure) co_return api_error_from(std::move(*failure));
  co_return HybridResult{std::move(phrases), std::move(out)};
}


}  // namespace tolvane::api
