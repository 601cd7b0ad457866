// The model download hosts: which base URL downloads use (the environment override, else the
// primary host or its mirror, chosen once per process), and the HTTP transfers with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tolvane::inference::models::source {

// The URL of one model file: the base without trailing "/", then "/" id "/" file.
std::string file_url(std::string_view base, std::string_view id, std::string_view file);

// TOLVANE_MODELS_URL exactly as given, when it is set and valid UTF-8.
std::optional<std::string> models_url_override();

// Chooses between the primary host and its mirror (log target tolvane_lib::models::source):
// the primary unless its "/cdn-cgi/trace" answer lacks a "loc=" line or says "CN"; then the
// mirror when it answers a HEAD of "mobileclip-s2/config.json" with a success status. With
// only one host configured that one is the answer without any request; with none, "".
std::string probe_base_url(const std::string& primary, const std::string& mirror,
                           std::chrono::seconds timeout = std::chrono::seconds(5));

// The deployment's hosts, probed at most once per process; concurrent first callers wait for
// that one probe.
std::string chosen_base_url();

// The base URL a download uses now: the override when present (read anew each time), else
// `chosen_base_url`. Empty when the build has no model host.
std::string base_url();

struct HttpTimeouts {
  std::chrono::seconds connect{30};
  // Longest wait for further data.
  std::chrono::seconds read{60};
  // Whole request; 0 for no limit.
  std::chrono::seconds total{0};
};

// How a streamed GET hands over its response. A handler's error stops the transfer and is the
// transfer's answer, exactly as given.
struct FetchHandlers {
  // The final status (after redirects), once, before any body bytes; also for an empty body.
  std::function<Status(long status)> on_status;
  std::function<Status(std::string_view chunk)> on_chunk;
  // Polled for each chunk and while waiting for data; true stops the transfer with
  // `cancelled_text`.
  std::function<bool()> cancelled;
  std::string cancelled_text;
};

// GET `url`, from byte `range_from` on when it is above 0 (a `Range` header). Transport
// failures answer libcurl's description.
Status fetch(const std::string& url, std::uint64_t range_from, const HttpTimeouts& timeouts,
             const FetchHandlers& handlers);

struct TextResponse {
  long status = 0;
  std::string body;
};

// A small GET whose body is read whole (up to 1 MiB).
Result<TextResponse> get_text(const std::string& url, std::chrono::seconds timeout);
// A HEAD request; answers the status.
Result<long> head(const std::string& url, std::chrono::seconds timeout);

// The status code, a space and its standard reason phrase ("404 Not Found").
std::string status_text(long status);

}  // namespace tolvane::inference::models::source
