// The fuzz build links the body readers without the hits' module and the error table: the JSON
// form of hits and the aspect check, used when a draft is written or checked, are never called
// by the fuzz target.
#include "cuts/draft.hpp"
#include "api/error.hpp"

namespace tolvane::index {
util::json shots_to_json(const std::vector<Shot>&) { return util::json::array(); }
}  // namespace tolvane::index

namespace tolvane::api {
ApiError api_bad_request(std::string_view message) { return ApiError{std::string(message), std::nullopt, "bad_request", 400}; }
}  // namespace tolvane::api
