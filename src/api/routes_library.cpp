/*
 * Answers the library requests: status, folders, search, people and places. The people and places
 * handlers await the backend and turn a failed result into an error response. Handlers with a body
 * read it first and return at once when they get a refusal instead of JSON. Adding a folder only
 * starts an index job, while removal does its work before answering: it looks for a running index
 * job, takes the index lock, looks again, purges the index, and then edits the saved session under
 * the session lock.
 */
#include "api/routes_library.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/sleep.hpp"
#include "settings/app_state.hpp"
#include "settings/session.hpp"
#include "settings/settings.hpp"
#include "settings/sources.hpp"

namespace tolvane::api {
using util::json;

namespace {

// JSON has no notation for NaN or infinity, so a coordinate that is not finite goes out as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Status is sent even when the library cannot be counted: library is then null, and the rest of
// the body is filled as usual. The two job entries are likewise null while no job of that kind
// runs.
Task<Response> status_route(const ApiState& st, Request&) {
  const ApiApp& app = st.app;
  json library = nullptr;
  if (app.backend->library.library_counts) {
    auto counts = co_await app.backend->library.library_counts();
    if (counts && *counts) library = json{{"frames", (*counts)->frames}, {"videos", (*counts)->videos}};
  }
  auto job_or_null = [](const char* kind) {
    auto j = running_job_of_kind(kind);
    return j ? job_json(*j) : json(nullptr);
  };
  json jobs_v = json::object();
  jobs_v["index"] = job_or_null("index");
  jobs_v["export"] = job_or_null("export");
  json body = {{"folders", settings::read_sources(app.dirs)},
               {"headless", settings::HEADLESS_MODE.load()},
               {"installed_models", inference::models::installed_model_ids(app.models)},
               {"jobs", std::move(jobs_v)},
               {"library", std::move(library)},
               {"model_id", settings::load_file_settings(app.dirs).model_id},
               {"version", app.version}};
  co_return api_error_response(std::move(body));
}

Task<Response> list_sources_route(const ApiState& st, Request&) {
  co_return api_error_response(json{{"folders", settings::read_sources(st.app.dirs)}});
}

Task<Response> people_route(const ApiState& st, Request&) {
  auto people = co_await st.app.backend->library.people_summaries();
  if (!people) co_return api_error_response(api_error_from(std::move(people).take_error()));
  json list = json::array();
  for (const auto& p : *people) {
    list.push_back(json{{"clips", p.clips}, {"cover", p.cover}, {"faces", p.faces}, {"id", p.id}, {"name", p.name}});
  }
  co_return api_error_response(json{{"people", std::move(list)}});
}

// The server has already percent-decoded the id, and the {id} pattern guarantees that params has
// an entry 0.
Task<Response> person_clips_route(const ApiState& st, Request& req) {
  auto clips = co_await st.app.backend->library.find_person_clips(req.params.at(0));
  if (!clips) co_return api_error_response(api_error_from(std::move(clips).take_error()));
  co_return api_error_response(json{{"results", index::shots_to_json(*clips)}});
}

Task<Response> places_route(const ApiState& st, Request&) {
  auto places = co_await st.app.backend->library.places_list();
  if (!places) co_return api_error_response(api_error_from(std::move(places).take_error()));
  json list = json::array();
  for (const auto& p : *places) {
    json place = nullptr;
    // The entries are city, region and country in that order; a point without a place keeps the
    // key with a null value.
    if (p.place) place = json{{"city", (*p.place)[0]}, {"region", (*p.place)[1]}, {"country", (*p.place)[2]}};
    list.push_back(json{{"lat", finite_or_null(p.lat)},
                        {"lon", finite_or_null(p.lon)},
                        {"manual", p.manual},
                        {"path", p.path},
                        {"place", std::move(place)}});
  }
  co_return api_error_response(json{{"places", std::move(list)}});
}

Task<Response> search_route(const ApiState& st, Request& req) {
  auto body = co_await read_json_body(req, kSearchBody);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const json& b = std::get<json>(body);
  // b is const, and operator[] on a const json requires the key to exist, so limit is tested
  // first; without it the search is given 10.
  const std::uint64_t limit = b.contains("limit") ? b["limit"].get<std::uint64_t>() : 10;
  auto found = co_await hybrid_search(st.app, b["query"].get<std::string>(), limit);
  if (auto* err = std::get_if<ApiError>(&found)) co_return api_error_json(std::move(*err));
  auto& r = std::get<HybridResult>(found);
  co_return api_error_response(json{{"results", index::shots_to_json(r.hits)}, {"terms", r.phrases}});
}

// Replies as soon as the job is accepted, without waiting for the indexing; the client can follow
// it through GET /v1/jobs/{id} with the returned job_id. When the start is refused, the error
// carries the id of the job that is running.
Task<Response> add_source_route(const ApiState& st, Request& req) {
  auto body = co_await read_json_body(req, kPathBody);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const std::string path = std::get<json>(body)["path"].get<std::string>();
  auto folder = resolve_folder(path);
  if (!folder) co_return api_error_json(api_bad_request(folder.error()));
  auto started = start_index_job(st.app, *folder);
  if (auto* refused = std::get_if<JobRefused>(&started)) co_return api_error_json(busy_error(refused->running_id));
  co_return api_error_response(json{{"folder", *folder}, {"job_id", std::get<JobAccepted>(started).id}});
}

// The index lock within `limit`, asked for every 50 ms; none when it stayed held.
Task<std::optional<util::AsyncMutex::Guard>> lock_within(util::AsyncMutex& mutex, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Trying before looking at the clock gives one attempt even with a zero limit, and one more
    // after the last sleep. With a limit of 120 ms and the lock held throughout, attempts fall at
    // about 0, 50, 100 and 150 ms, and the wait ends after the last one.
    if (auto guard = mutex.try_lock()) co_return std::move(guard);
    if (std::chrono::steady_clock::now() >= end) co_return std::nullopt;
    co_await platform::runtime::sleep_for(std::chrono::milliseconds(50));
  }
}

ApiError removal_refused_while_indexing(std::string job_id) {
  return ApiError{"A folder is being indexed; remove this folder once that job has ended.", std::move(job_id), "busy",
                  409};
}

Task<Response> delete_source_route(const ApiState& st, Request& req) {
  const ApiApp& app = st.app;
  auto body = co_await read_json_body(req, kPathBody);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const std::string path = std::get<json>(body)["path"].get<std::string>();
  auto resolved = resolve_folder(path);
  if (path.find('\0') != std::string::npos) co_return api_error_json(api_bad_request(resolved.error()));
  // A listed folder that is gone from disk can still be removed by its text.
  const std::string root = resolved ? *resolved : folder_key(path);
  // A folder whose first indexing was cut off before it was listed is still waiting in the
  // pending imports, with its rows in the index: it can be removed too.
  const auto listed = settings::read_sources(app.dirs);
  const auto pending = settings::load_pending_imports(app.dirs);
  const bool in_library =
      std::any_of(listed.begin(), listed.end(), [&](const std::string& f) { return folder_key(f) == root; }) ||
      std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return folder_key(p.first) == root; });
  if (!in_library) co_return api_error_json(ApiError{path + " is not in the library.", std::nullopt, "not_found", 404});
  const std::string key = folder_key(root);

  // An index job holds the index lock for its whole length and would list the folder again
  // after a removal that waited for it: the removal is refused at once instead. Other holders
  // of the lock (a removal, clearing the caches) are waited for, within a bound.
  if (auto job = running_job_of_kind("index")) co_return api_error_json(removal_refused_while_indexing(job->id));
  auto guard = co_await lock_within(app.state->index_lock, app.remove_wait);
  if (!guard) {
    co_return api_error_json(ApiError{"The library is busy; try the removal again in a moment.", std::nullopt, "busy", 409});
  }
  // A job that started while the lock was awaited would undo the removal as well.
  if (auto job = running_job_of_kind("index")) co_return api_error_json(removal_refused_while_indexing(job->id));

  auto purged = co_await app.backend->library.purge_source(key);
  // Released before the result is looked at, so success and failure both free the index lock, and
  // the session is edited without holding it.
  guard->release();
  if (!purged) co_return api_error_json(api_error_from(std::move(purged).take_error()));
  {
    // One lock spans the read and the write, so a change made by another holder of this lock is
    // not overwritten. The scope has no co_await: a std::lock_guard must not live across a
    // suspension, after which the coroutine may resume on another thread.
    std::lock_guard l(session_lock());
    if (auto session = settings::read_session(app.dirs)) {
      std::vector<std::string> sources;
      for (auto& s : session->sources) {
        if (folder_key(s) != key) sources.push_back(std::move(s));
      }
      // Items of a folder inside the removed one that stays listed stay too.
      std::vector<std::string> kept_roots;
      // Read afresh, since the earlier listing was taken before the lock wait and the purge.
      for (const auto& f : settings::read_sources(app.dirs)) kept_roots.push_back(folder_key(f));
      json items = json::array();
      // Items that are not an array are replaced by an empty array when the session is written.
      if (session->items.is_array()) {
        for (const auto& e : session->items) {
          const std::string item = session_item_path(e);
          const bool kept = !path_in_folder(item, key) ||
                            std::any_of(kept_roots.begin(), kept_roots.end(), [&](const std::string& r) {
                              // The removed folder may still be in the list and must not keep its
                              // own items. Removing /m while /m/trips stays listed keeps
                              // /m/trips/a.mp4 and drops /m/b.mp4.
                              return r != key && path_in_folder(item, r);
                            });
          if (kept) items.push_back(e);
        }
      }
      auto written = settings::write_session(app.dirs, sources, items);
      if (!written) co_return api_error_json(api_error_from(std::move(written).take_error()));
    }
  }
  (void)emit_to_main("library-changed", key);  // fails only for an invalid event name
  co_return api_error_response(json{{"folder", key}, {"frames", purged->frames}, {"videos", purged->videos}});
}

}  // namespace

// The router takes the first entry that fits, and serves HEAD through the GET entries.
std::vector<Route> routes_library() {
  return {
      {"GET", "/v1/status", status_route},
      {"GET", "/v1/sources", list_sources_route},
      {"POST", "/v1/sources", add_source_route},
      {"DELETE", "/v1/sources", delete_source_route},
      {"POST", "/v1/search", search_route},
      {"GET", "/v1/people", people_route},
      {"GET", "/v1/people/{id}/clips", person_clips_route},
      {"GET", "/v1/places", places_route},
  };
}

}  // namespace tolvane::api
