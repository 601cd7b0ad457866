// The application's own origin: the embedded, brotli-compressed interface assets and the
// answers built from them (content type, content-security header).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::platform::shell {

struct Asset {
  std::string_view key;  // absolute path, e.g. "/index.html"
  const unsigned char* data = nullptr;
  std::size_t size = 0;  // stored (compressed) size
};

struct AssetTable {
  std::span<const Asset> assets;
  // "'sha256-…'" sources of the script assets, added to `script-src` of every HTML answer.
  std::span<const std::string_view> script_hashes;
};

// An ordered content-security policy: directive name and its sources.
using CspPolicy = std::vector<std::pair<std::string, std::vector<std::string>>>;

// "name src src; name src" in the policy's order, with `extra_script` appended to
// `script-src`.
std::string build_csp(const CspPolicy& policy, std::span<const std::string_view> extra_script);

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The decompressed bytes of a stored asset; nothing when it is absent or corrupt.
std::optional<std::string> load_asset(const AssetTable& table, std::string_view key);

// Answers a request for `url_path` (the path part of the URL, still percent-encoded) from the
// table: unknown paths answer the page, which routes by itself.
HttpAnswer serve_app_path(const AssetTable& table, std::string_view url_path, const CspPolicy& policy,
                          std::string_view window_origin);

// Content type from the bytes' signature, else from the key's extension.
std::string content_type_for(std::string_view bytes, std::string_view key);

// Percent-decoding of a URL component ("%2F" → "/"); malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// Brotli compression and decompression of whole buffers.
std::string brotli_compress(std::string_view data, int quality = 11);
std::optional<std::string> brotli_decompress(std::string_view data, std::size_t capacity_hint);

}  // namespace tolvane::platform::shell
