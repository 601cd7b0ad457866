// The answers of the local HTTP API: a JSON value with status 200, or an `ApiError` with its
// own status and a small JSON body {"code", "error", "job_id"?}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::api {

struct ApiError {
  std::string message;
  std::optional<std::string> job_id;
  const char* code = "internal";
  std::uint16_t status = 500;
};

// What a route handler ends in.
using HandlerResult = std::variant<util::json, ApiError>;

// One HTTP answer as the server writes it.
struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers (Allow)
};

inline constexpr const char* kJsonType = "application/json";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

// 200 with the value as compact JSON (keys in ascending byte order), or `api_error_json`.
Response api_error_response(HandlerResult result);
Response api_error_json(ApiError error);

ApiError api_bad_request(std::string_view message);
ApiError busy_error(std::string job_id);
// The search layer's two expected failures by their codes ("not_indexed", 409, and
// "reindex_required", 409); anything else is "internal" with the text itself.
ApiError api_error_from(Error error);

// The body of a refused authentication: {"code":"unauthorized","error":"Unauthorized"}.
Response unauthorized(unsigned status);

}  // namespace tolvane::api
