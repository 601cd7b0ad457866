/*
 * Picks the host that model downloads use and carries out the HTTP requests through libcurl. Each
 * request gets its own handle with common settings, adds its limits and callbacks, and blocks
 * until the transfer ends. In a streamed GET a Transfer links libcurl's callbacks to the caller's
 * handlers and brings a handler's error back out. The host choice is made with two small requests
 * and remembered for the process, while the environment override is read on each call and goes
 * first.
 */
#include "inference/model_source.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "build_config.hpp"

namespace tolvane::inference::models::source {
namespace {

constexpr std::size_t kMaxTextBody = 1 << 20;

auto logger() { return util::applog::logger(util::log_target::kModelsSource); }

// The lead byte gives the length, and the decoded value is then checked, because well-formed bits
// can still be invalid. The bytes C0 AF decode to 0x2F, below the two-byte minimum 0x80, and are
// rejected.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// libcurl's global set-up must come before the first handle, and first requests may start on
// several threads together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// A handle with the settings every request shares: only HTTP(S), redirects followed, no
// signals (requests run on worker threads).
struct Request {
  CurlPtr curl;
  // Zeroed so that an empty first character means libcurl left no text.
  char error[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<Request>> make_request(const std::string& url) {
  global_init();
  // On the heap because libcurl keeps the address of `error`; moving the pointer to the caller
  // leaves the buffer where it is.
  auto req = std::make_unique<Request>();
  req->curl.reset(curl_easy_init());
  if (!req->curl) return fail("could not create the HTTP client");
  CURL* c = req->curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, req->error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string agent = std::string("Tolvane/") + build::kVersion;
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl
  return req;
}

// The buffer's text is preferred because it is more specific than the general text for the code.
std::string transport_error(const Request& req, CURLcode rc) {
  if (req.error[0]) return req.error;
  return curl_easy_strerror(rc);
}

// Lives on fetch's stack for the length of one transfer. `error` holds why a callback stopped it,
// since a callback can only tell libcurl that it stopped.
struct Transfer {
  const FetchHandlers* handlers;
  CURL* curl;
  bool started = false;
  std::optional<Error> error;

  Status start() {
    // Set before the handler runs, so the status is reported once even when the handler fails.
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return handlers->on_status ? handlers->on_status(status) : Status();
  }
  bool cancelled() {
    if (handlers->cancelled && handlers->cancelled()) {
      error = Error{handlers->cancelled_text};
      return true;
    }
    return false;
  }
};

// libcurl passes 1 as the element size, so `n` is the byte count. Returning 0 for an empty chunk
// would mean success, hence 1 as its stop value.
std::size_t on_write(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Any count other than n stops the transfer.
  const std::size_t stop = n == 0 ? 1 : 0;
  // The status goes out before the first bytes, so `on_chunk` can rely on what `on_status`
  // prepared, such as an open file.
  if (!t->started) {
    if (Status s = t->start(); !s) {
      t->error = std::move(s).take_error();
      return stop;
    }
  }
  if (n == 0) return 0;
  if (t->cancelled()) return stop;
  if (t->handlers->on_chunk) {
    if (Status s = t->handlers->on_chunk(std::string_view(data, n)); !s) {
      t->error = std::move(s).take_error();
      return stop;
    }
  }
  return n;
}

// libcurl calls this while no data arrives too, which lets a stalled transfer be cancelled. A
// non-zero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled() ? 1 : 0;
}

std::size_t collect_text(char* data, std::size_t, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A chunk that would pass the limit is refused whole, so the request fails instead of answering
  // a cut-off body.
  if (body->size() + n > kMaxTextBody) return n == 0 ? 1 : 0;
  body->append(data, n);
  return n;
}

}  // namespace

std::string file_url(std::string_view base, std::string_view id, std::string_view file) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += id;
  url += '/';
  url += file;
  return url;
}

// A variable that is set but empty still counts as an override, and base_url then answers "".
std::optional<std::string> models_url_override() {
  const char* v = std::getenv("TOLVANE_MODELS_URL");
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The timeout applies to each of the two requests, so with the default the choice can take about
// ten seconds. The primary stays chosen whenever the mirror fails its check.
std::string probe_base_url(const std::string& primary, const std::string& mirror, std::chrono::seconds timeout) {
  std::string chosen = primary;
  if (primary.empty()) {
    chosen = mirror;
  } else if (!mirror.empty()) {
    std::optional<std::string> country;
    // The status is not looked at: an error page simply lacks a "loc=" line.
    if (auto trace = get_text(file_url(primary, "cdn-cgi", "trace"), timeout)) {
      std::string_view body = trace->body;
      while (!body.empty()) {
        const std::size_t nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        if (line.starts_with("loc=")) {
          std::string_view code = line.substr(4);
          const auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
          while (!code.empty() && space(code.front())) code.remove_prefix(1);
          while (!code.empty() && space(code.back())) code.remove_suffix(1);
          country = std::string(code);
          break;
        }
        if (nl == std::string_view::npos) break;
        body.remove_prefix(nl + 1);
      }
    }
    // An unknown country is treated like "CN", because a primary that cannot be reached gives no
    // country either.
    if (!country || *country == "CN") {
      auto status = head(file_url(mirror, "mobileclip-s2", "config.json"), timeout);
      if (!status) {
        logger()->warn("models: {} unreachable: {}", mirror, status.error());
      } else if (*status >= 200 && *status <= 299) {
        chosen = mirror;
      } else {
        logger()->warn("models: {} answered {}", mirror, status_text(*status));
      }
    }
  }
  if (!chosen.empty()) logger()->info("models: downloading from {}", chosen);
  return chosen;
}

std::string chosen_base_url() {
  // Initialising a function-local static is thread-safe, which gives the single probe and makes
  // other first callers wait.
  static const std::string url = probe_base_url(build::kModelsUrl, build::kModelsMirrorUrl);
  return url;
}

std::string base_url() {
  if (auto v = models_url_override()) return *v;
  return chosen_base_url();
}

Status fetch(const std::string& url, std::uint64_t range_from, const HttpTimeouts& timeouts,
             const FetchHandlers& handlers) {
  TOLVANE_TRY_ASSIGN(auto req, make_request(url));
  CURL* c = req->curl.get();
  Transfer t{&handlers, c};
  const std::string range = std::to_string(range_from) + "-";
  // Resuming at 1000 sends "1000-", meaning from there to the end. At 0 no range is asked for and
  // a plain 200 is the expected answer.
  if (range_from > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
  // Together with the next option this is the read timeout: the transfer fails once it stays below
  // one byte per second for that long.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.read.count()));
  if (timeouts.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this libcurl does not call the progress callback.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  // Checked before `rc`, because a stop requested by a handler also makes libcurl report an error,
  // with a less useful text.
  if (t.error) return std::move(*t.error);
  if (rc != CURLE_OK) return fail(transport_error(*req, rc));
  // Without body bytes on_write may not have run, so the status is handed over here.
  if (!t.started) return t.start();  // an empty body
  return {};
}

// An HTTP error status still answers a response; only transport failures and bodies over the limit
// fail.
Result<TextResponse> get_text(const std::string& url, std::chrono::seconds timeout) {
  TOLVANE_TRY_ASSIGN(auto req, make_request(url));
  CURL* c = req->curl.get();
  TextResponse out;
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_text);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(transport_error(*req, rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

Result<long> head(const std::string& url, std::chrono::seconds timeout) {
  TOLVANE_TRY_ASSIGN(auto req, make_request(url));
  CURL* c = req->curl.get();
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(transport_error(*req, rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// An unlisted code keeps its number: 599 gives "599 <unknown status code>".
std::string status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 429: reason = "Too Many Requests"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    default: break;
  }
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace tolvane::inference::models::source
