// The job status route of the local API: GET /v1/jobs/{id} reads one job of the registry.
#pragma once

#include <string_view>
#include <vector>

#include "api/error.hpp"
#include "api/server.hpp"

namespace tolvane::api {

// The job as `job_json` writes it, or 404 "not_found" "No job with id " + id.
HandlerResult job_status(std::string_view id);

// GET /v1/jobs/{id}.
std::vector<Route> routes_jobs();

}  // namespace tolvane::api
