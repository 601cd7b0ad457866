/*
 * Some functions here build an `ApiError`, others turn one, or a handler's JSON value, into a
 * finished `Response`. Both alternatives of a `HandlerResult` go through `api_error_response`,
 * which hands errors on to `api_error_json`. No state is shared, and the strings taken by value
 * are moved into the result.
 */
#include "api/error.hpp"

namespace tolvane::api {

Response api_error_json(ApiError error) {
  util::json body = {{"code", error.code}, {"error", std::move(error.message)}};
  // The key is left out, not written as null, when no job is named, as after `api_bad_request`.
  if (error.job_id) body["job_id"] = std::move(*error.job_id);
  return Response{error.status, kJsonType, util::dump_compact(body), {}};
}

Response api_error_response(HandlerResult result) {
  if (auto* v = std::get_if<util::json>(&result)) return Response{200, kJsonType, util::dump_compact(*v), {}};
  return api_error_json(std::get<ApiError>(std::move(result)));
}

ApiError api_bad_request(std::string_view message) {
  return ApiError{std::string(message), std::nullopt, "bad_request", 400};
}

ApiError busy_error(std::string job_id) {
  return ApiError{"Another job of this kind is still running.", std::move(job_id), "busy", 409};
}

ApiError api_error_from(Error error) {
  switch (error.code) {
    case ErrorCode::not_indexed:
      return ApiError{"Nothing is indexed yet. Add a folder first (tolvane_add_folder).", std::nullopt, "not_indexed",
                      409};
    case ErrorCode::reindex_required:
      return ApiError{"The search model changed. Open Tolvane and rebuild the index.", std::nullopt,
                      "reindex_required", 409};
    default:
      return ApiError{std::move(error.message), std::nullopt, "internal", 500};
  }
}

Response unauthorized(unsigned status) {
  return Response{status, kJsonType, R"({"code":"unauthorized","error":"Unauthorized"})", {}};
}

}  // namespace tolvane::api
