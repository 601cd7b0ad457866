/*
 * Answers requests for the app's own pages from a table of brotli-compressed assets, and works out
 * content types for those and for local files. serve_app_path() turns a URL path into a few
 * candidate keys, and load_asset() finds and unpacks the first that works. The type comes from the
 * leading bytes where a signature matches, otherwise from the extension, and HTML answers also get
 * the policy text from build_csp(). The functions keep no state between calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "util/url.hpp"

namespace tolvane::platform::shell {
namespace {

constexpr const char* kLogTarget = util::log_target::kPlatformShell;

bool has_prefix(std::string_view bytes, std::string_view sig, std::size_t at = 0) {
  // The size test must come first, because compare() throws when at lies past the end. Looking for
  // "WEBP" at 8 therefore needs at least 12 bytes.
  return bytes.size() >= at + sig.size() && bytes.compare(at, sig.size(), sig) == 0;
}

// Content signatures of the types a library holds (pictures, video, audio, fonts, archives).
std::optional<std::string> sniff(std::string_view b) {
  using namespace std::literals;
  if (has_prefix(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (has_prefix(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (has_prefix(b, "GIF87a"sv) || has_prefix(b, "GIF89a"sv)) return "image/gif";
  if (has_prefix(b, "RIFF"sv) && has_prefix(b, "WEBP"sv, 8)) return "image/webp";
  if (has_prefix(b, "RIFF"sv) && has_prefix(b, "WAVE"sv, 8)) return "audio/x-wav";
  if (has_prefix(b, "RIFF"sv) && has_prefix(b, "AVI "sv, 8)) return "video/x-msvideo";
  // Two letters alone would match ordinary text too easily, so more than 14 bytes, the size of the
  // BMP file header, are required.
  if (has_prefix(b, "BM"sv) && b.size() > 14) return "image/bmp";
  // The sv suffix keeps the zero bytes in the signature. A plain C string would end at the first
  // one, and an empty signature matches everything.
  if (has_prefix(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (has_prefix(b, "%PDF"sv)) return "application/pdf";
  if (has_prefix(b, "ftyp"sv, 4)) {
    // The match above guarantees 8 bytes, so substr(8) cannot throw. Data that ends inside the
    // brand gives a shorter one, which matches none of the names and counts as mp4.
    const std::string_view brand = b.substr(8, std::min<std::size_t>(4, b.size() > 8 ? b.size() - 8 : 0));
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
    if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heif";
    if (brand == "avif") return "image/avif";
    return "video/mp4";
  }
  if (has_prefix(b, "\x1a\x45\xdf\xa3"sv)) {
    // Both formats share the same opening bytes; the document type near the start tells them
    // apart.
    return b.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
  }
  if (has_prefix(b, "OggS"sv)) return "audio/ogg";
  if (has_prefix(b, "fLaC"sv)) return "audio/x-flac";
  if (has_prefix(b, "ID3"sv) || has_prefix(b, "\xff\xfb"sv) || has_prefix(b, "\xff\xf3"sv)) return "audio/mpeg";
  if (has_prefix(b, "wOFF"sv)) return "application/font-woff";
  if (has_prefix(b, "wOF2"sv)) return "application/font-woff";
  if (has_prefix(b, "PK\x03\x04"sv)) return "application/zip";
  if (has_prefix(b, "\x1f\x8b"sv)) return "application/gzip";
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const Asset* find_asset(const AssetTable& table, std::string_view key) {
  for (const Asset& a : table.assets) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

}  // namespace

// Joins directives with "; " and sources with spaces, for example "default-src 'self'; script-src
// 'self' 'sha256-…'". The extra script sources are added only to an existing script-src; a policy
// without one leaves them out.
std::string build_csp(const CspPolicy& policy, std::span<const std::string_view> extra_script) {
  std::string out;
  for (const auto& [name, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
    if (name == "script-src") {
      for (auto h : extra_script) {
        out += " ";
        out += h;
      }
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) { return util::percent_decode_keeping_broken(text); }

std::string content_type_for(std::string_view bytes, std::string_view key) {
  const std::string k = lower(key);
  // SVG is decided by its extension alone, without a look at the bytes.
  if (!k.ends_with(".svg")) {
    if (auto t = sniff(bytes); t && *t != "text/plain") return *t;
  }
  const auto slash = k.rfind('/');
  // Only the last path segment is searched for a dot, so "/a.b/readme" has no extension and goes
  // out as bytes.
  const std::string_view name = std::string_view(k).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  // The count must equal the number of entries: a larger one would leave empty pairs at the end,
  // and a name ending in a dot would match them and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {"html", "text/html"}, {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"},
      {"styl", "text/css"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"csv", "text/csv"},
      {"ico", "image/vnd.microsoft.icon"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"}, {"bin", "application/octet-stream"},
      {"wasm", "application/wasm"},
  }};
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  // local_file_type() in the local-file server relies on this fallback and replaces it for files
  // not named as HTML.
  return "text/html";
}

std::string brotli_compress(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  // Goes in as the room available and comes back as the bytes written. Even empty input compresses
  // to at least one byte, so an empty result means failure.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// The hint only reserves memory and does not limit the output, which grows by up to 64 KiB a
// round.
std::optional<std::string> brotli_decompress(std::string_view data, std::size_t capacity_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(capacity_hint);
  std::array<uint8_t, 65536> buf{};
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t avail_in = data.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // A stream that is cut short leaves the loop asking for more input and one that is damaged
  // leaves it with an error; both give no value, not partial data. The decoder is already freed by
  // then.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<std::string> load_asset(const AssetTable& table, std::string_view key) {
  const Asset* a = find_asset(table, key);
  if (!a) return std::nullopt;
  // The hint is the compressed size, a lower guess that the string outgrows as needed. A damaged
  // asset returns the same as a missing one, so serve_app_path() moves on to its next candidate.
  return brotli_decompress(std::string_view(reinterpret_cast<const char*>(a->data), a->size), a->size);
}

HttpAnswer serve_app_path(const AssetTable& table, std::string_view url_path, const CspPolicy& policy,
                          std::string_view window_origin) {
  std::string_view p = url_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // "/docs/" is tried as "/docs", "/docs.html", "/docs/index.html" and at last "/index.html"; "/"
  // becomes "/index.html" at once. An unknown path therefore gets the index page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  HttpAnswer ans;
  ans.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    auto bytes = load_asset(table, candidates[i]);
    if (!bytes) continue;
    if (i > 0) util::applog::logger(kLogTarget)->debug("asset {} not found; answering {}", path, candidates[i]);
    const std::string& key = candidates[i];
    ans.content_type = content_type_for(*bytes, key);
    // Looks at the key that was found, not the path asked for, so an index page sent in place of
    // an unknown path carries the policy too.
    if (key.ends_with(".html")) ans.headers.emplace_back("Content-Security-Policy", build_csp(policy, table.script_hashes));
    ans.body = std::move(*bytes);
    return ans;
  }
  // Reached only when "/index.html" itself cannot be loaded, since it is the last candidate for
  // every path.
  util::applog::logger(kLogTarget)->error("asset {} not found and the page cannot be read", path);
  ans.status = 500;
  ans.content_type = "text/plain";
  ans.body = "the interface page is missing or damaged";
  return ans;
}

}  // namespace tolvane::platform::shell
