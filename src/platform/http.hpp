// A small blocking HTTPS client (libcurl) for JSON requests.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform::http {

struct Response {
  long status = 0;
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
};

// Sends the request; fails only when no answer arrived (connection, TLS, time-out). Any HTTP
// status is an answer. Only http and https URLs are accepted.
Result<Response> send(const Request& request);

}  // namespace tolvane::platform::http
