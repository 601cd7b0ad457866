// The local-file server behind http://asset.localhost: the web view's proxy sends plain http
// requests here (loopback only). Every request must carry the per-start proxy credential,
// which only the web view receives (through its authenticate signal): without one the answer
// is 407, with a wrong one 403. Files are served within the file scope, whole or by byte
// ranges (one range, or several as multipart/byteranges), so video can seek.
//
// Connections are coroutines on the shared runtime: none holds a thread, their number is
// capped, a request must arrive within a time limit, and accept failures (out of descriptors)
// are retried after a growing pause. Bodies are streamed from the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform::shell {

inline constexpr const char* kAssetHost = "asset.localhost";
// Longest part of a file one range answer carries; the web view asks again for the rest.
inline constexpr std::uint64_t kMaxRangeBytes = 1'024'000;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Parses a Range header against a file size. Nothing for a header that is not a bytes range
// (the whole file is answered); an empty list when no range is satisfiable (416). Ranges that
// overlap or touch are merged into one, so the answer never repeats a byte; the result is in
// ascending order.
std::optional<std::vector<ByteRange>> parse_range(std::string_view header, std::uint64_t size);

// The file named by a request target ("/<encoded absolute path>", or the absolute form
// "http://asset.localhost/<…>" that proxies receive). Fails for another host, a path that is
// not absolute, or one with ".." steps.
Result<std::filesystem::path> asset_path_from_target(std::string_view target, std::string_view host_header);

// True for the request target of the host's root ("/", or "http://asset.localhost/"): the web
// view's credential check, answered 204 with the credential and 407 without it. The shell loads
// it before the page, so the page's own first requests already carry the credential.
bool is_credential_check(std::string_view target, std::string_view host_header);
inline constexpr const char* kCredentialCheckUrl = "http://asset.localhost/";

class LocalFileServer {
 public:
  struct Options {
    std::string user;
    std::string password;
    std::string window_origin;
    std::size_t max_connections = 64;
    std::chrono::milliseconds header_timeout{30'000};  // for each request to arrive whole
  };
  // Binds 127.0.0.1 on a port the system picks and serves on the shared runtime until the
  // process ends (the pointer may be dropped).
  static Result<std::shared_ptr<LocalFileServer>> start(Options options);
  virtual ~LocalFileServer() = default;
  virtual std::uint16_t port() const = 0;
};

// A fresh random credential (URL-safe text).
std::string random_credential();

}  // namespace tolvane::platform::shell
