/*
 * Answers a job lookup by id from a copy taken under the registry lock, so the JSON is built
 * without holding it.
 */
#include "api/routes_jobs.hpp"

#include <optional>
#include <string>

#include "api/jobs.hpp"

namespace tolvane::api {

HandlerResult job_status(std::string_view id) {
  std::optional<Job> job;
  {
    auto locked = lock_jobs();
    job = clone_Job(locked.find(id));
  }
  if (!job) return ApiError{"No job with id " + std::string(id), std::nullopt, "not_found", 404};
  return job_json(*job);
}

namespace {

// The {id} segment of the pattern guarantees an entry 0.
Task<Response> job_status_route(const ApiState&, Request& req) { co_return api_error_response(job_status(req.params.at(0))); }

}  // namespace

std::vector<Route> routes_jobs() { return {{"GET", "/v1/jobs/{id}", job_status_route}}; }

}  // namespace tolvane::api
