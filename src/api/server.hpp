// The local HTTP API: plain HTTP/1.1 on 127.0.0.1 at a port the system picks, every request
// authenticated by the bearer token of this start; port and token are published in api.json.
// Each connection is one coroutine on the shared runtime, so a request that waits (for the
// index lock, say) holds no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/body.hpp"
#include "api/error.hpp"
#include "api/library.hpp"
#include "util/result.hpp"

namespace tolvane::api {

inline constexpr std::size_t kBodyLimit = 1'048'576;

// The shared state of one server start; immutable.
struct ApiState {
  ApiApp app;
  std::string token;
};

// The outcome of reading a request body.
struct BodyRead {
  enum Kind { Ok, TooLarge, Failed } kind = Ok;
  std::string text;    // the body, when Ok
  std::string reason;  // when Failed
};

// One request as a handler sees it.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::string> params;  // the {id} segments, percent-decoded
  std::optional<std::string> content_type;
  std::function<Task<BodyRead>()> read_body;  // reads (once) up to kBodyLimit bytes
};

using RouteHandler = std::function<Task<Response>(const ApiState&, Request&)>;

struct Route {
  std::string method;   // "GET", "POST", "DELETE"; a GET route answers HEAD too
  std::string pattern;  // "/v1/people/{id}/clips"
  RouteHandler handler;
};

// --- JSON request bodies -----------------------------------------------------------------------

// The whole reader: 415 without a JSON content type, 413 above kBodyLimit, 400 for a body
// that cannot be read, then parse_json_record.
Task<std::variant<util::json, Response>> read_json_body(Request& req, const RecordSpec& spec);

struct BodyShape;
// 415 without a JSON content type, 413 above the body limit, 400 for a body that cannot be
// received, then `parse_body` (api/records.hpp).
Task<std::variant<util::json, Response>> read_body_json(Request& req, const BodyShape& shape);

// --- Authentication ------------------------------------------------------------------------------

struct AuthInput {
  bool has_origin = false;
  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;  // the first header
};
// 403 for any Origin header or a Host other than 127.0.0.1:<port> / localhost:<port>, 401
// without "Bearer " + the token (compared in constant time); nothing when the request passes.
std::optional<Response> check_auth(const AuthInput& in, std::string_view token, std::uint16_t port);

// 32 random bytes in URL-safe Base64 without padding (43 characters).
Result<std::string> make_token();

// api.json's text: port, token, pid, version, headless, two-space indent, no final newline.
std::string api_info_json(std::uint16_t port, std::string_view token, std::uint32_t pid, std::string_view version,
                          bool headless);

// --- The server ----------------------------------------------------------------------------------

class ApiServer {
 public:
  // Resolves the app data folder, binds 127.0.0.1:0, makes the token and the router (library
  // and job routes, then `extra_routes`), writes api.json (mode 0600) and logs the port.
  static Result<std::shared_ptr<ApiServer>> bind(ApiApp app, std::vector<Route> extra_routes = {});
  virtual ~ApiServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual const std::string& token() const = 0;
  // Accepts connections until close(); each connection is served in its own task.
  virtual Task<void> serve() = 0;
  // Stops accepting (open connections end on their own).
  virtual void close() = 0;
};

// Starts `api_server_task` as a detached task on the shared runtime and returns at once.
void spawn_api_server(ApiApp app, std::vector<Route> extra_routes = {});
// bind + serve; a failure is logged as "api server stopped: " + its text.
Task<void> api_server_task(ApiApp app, std::vector<Route> extra_routes = {});
// Raises the soft limit of open files to the hard limit (best effort, at start), so that the
// servers' connections, within their bounds, never starve the program's own files.
void raise_open_file_limit();
// Deletes api.json; every failure is ignored.
void remove_api_json(const platform::AppDirs& dirs);

}  // namespace tolvane::api
