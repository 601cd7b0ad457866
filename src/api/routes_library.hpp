// The library routes of the local API: status, sources (list, add, remove), search, people
// and places.
#pragma once

#include <vector>

#include "api/server.hpp"
#include "index/shot.hpp"
#include "util/json.hpp"

namespace tolvane::api {

// GET /v1/status, GET|POST|DELETE /v1/sources, POST /v1/search, GET /v1/people,
// GET /v1/people/{id}/clips, GET /v1/places.
std::vector<Route> routes_library();


}  // namespace tolvane::api
