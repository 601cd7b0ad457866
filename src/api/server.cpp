/*
 * Runs an HTTP server on a loopback port for clients that present a random bearer token.
 * ApiServer::bind opens the listening socket, makes the token and writes both port and token to
 * api.json; serve() then accepts connections. For a request, Parser keeps the raw Authorization
 * value, refusal() hands it to check_auth, and answer() finds the route in the Router and awaits
 * its handler, whose Response goes out through write(). Handlers share one read-only ApiState and
 * can get their body through read_json_body or read_body_json, which yield parsed JSON or a ready
 * refusal.
 */
#include "api/server.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>  // before asio

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include "api/connection.hpp"
#include "api/records.hpp"
#include "api/routes_jobs.hpp"
#include "api/routes_library.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/app_state.hpp"
#include "platform/process.hpp"
#include "util/url.hpp"

namespace tolvane::api {
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using util::json;

namespace {

constexpr std::size_t kLingerBytes = 64u << 20;
// Every client is this machine, so one bound serves as the total and the per-address one.
constexpr std::size_t kMaxConnections = 128;

Response plain(unsigned status, std::string body) { return Response{status, kTextType, std::move(body), {}}; }


std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}


// Percent-decodes a path segment; nothing for a broken escape or text that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view s) {
  auto out = util::percent_decode_bytes(s);
  if (!out) return std::nullopt;
  // UTF-8 validity through the JSON library's own check.
  try {
    (void)json(*out).dump();  // only whether it throws matters
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return out;
}

// Empty parts are kept: "/v1/jobs/" gives "", "v1", "jobs" and "", because i may equal the size
// after a trailing slash. The parts are views into p and must not outlive its text.
std::vector<std::string_view> split_path(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto j = p.find('/', i);
    const auto end = j == std::string_view::npos ? p.size() : j;
    parts.push_back(p.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

// The router: exact, case-sensitive paths; "{id}" stands for one non-empty segment.
class Router {
 public:
  explicit Router(std::vector<Route> routes) : routes_(std::move(routes)) {
    // The patterns are kept as views of the route text, so routes_ must not change once this
    // constructor has run.
    for (const auto& r : routes_) patterns_.push_back(split_path(r.pattern));
  }

  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> raw_params;
    std::string allow;  // methods of the path when the method does not match
    bool path_known = false;
  };

  // The first fitting route wins, so an earlier entry hides a later one with the same method and
  // path. The loop still goes on to gather the methods: the built-in routes of /v1/sources give
  // "GET,HEAD,POST,DELETE".
  Match match(std::string_view method, std::string_view path) const {
    Match m;
    const auto parts = split_path(path);
    std::vector<std::string> methods;
    for (std::size_t k = 0; k < routes_.size(); ++k) {
      std::vector<std::string> params;
      if (!matches(patterns_[k], parts, params)) continue;
      m.path_known = true;
      const auto& r = routes_[k];
      const bool ok = r.method == method || (method == "HEAD" && r.method == "GET");
      if (ok && !m.route) {
        m.route = &r;
        m.raw_params = std::move(params);
      }
      auto add = [&](const std::string& x) {
        if (std::find(methods.begin(), methods.end(), x) == methods.end()) methods.push_back(x);
      };
      add(r.method);
      if (r.method == "GET") add("HEAD");
    }
    for (const auto& x : methods) m.allow += (m.allow.empty() ? "" : ",") + x;
    return m;
  }

 private:
  // Compares the segments as sent, before percent-decoding, so an id containing %2F stays one
  // segment and a literal segment written with escapes does not match.
  static bool matches(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& parts,
                      std::vector<std::string>& params) {
    if (pat.size() != parts.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i) {
      if (pat[i] == "{id}") {
        if (parts[i].empty()) return false;
        params.emplace_back(parts[i]);
      } else if (pat[i] != parts[i]) {
        return false;
      }
    }
    return true;
  }

  std::vector<Route> routes_;
  std::vector<std::vector<std::string_view>> patterns_;
};

// Writes api.json through "api.json.tmp", both created with mode 0600: the file holds the
// bearer token, which no other user may read.
Status write_private_atomic(const fs::path& dir, std::string_view text) {
  const fs::path tmp = dir / "api.json.tmp", final = dir / "api.json";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the token is not
  // written through it into another file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(tmp.string() + ": " + std::strerror(errno));
  auto failed = [&](const char* what) {
    const int e = errno;
    ::close(fd);
    return fail(std::string(what) + " " + tmp.string() + ": " + std::strerror(e));
  };
  // The mode given to open counts only when the file is created; a temporary file that already
  // existed keeps its old mode, so it is set here before the token is written.
  if (::fchmod(fd, 0600) != 0) return failed("chmod");
  std::size_t off = 0;
  while (off < text.size()) {
    // write may take fewer bytes than asked, so off moves by the accepted count and the rest is
    // tried again; a call interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave api.json under its
  // final name with missing content.
  if (::fsync(fd) != 0) return failed("fsync");
  if (::close(fd) != 0) return fail("close " + tmp.string() + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), final.c_str()) != 0) return fail("rename " + tmp.string() + ": " + std::strerror(errno));
  return {};
}

// --- One connection ------------------------------------------------------------------------------

// The request parser, which also keeps the first Authorization header exactly as it was sent:
// the HTTP parser drops the whitespace that ends a field value, and a token followed by a space
// or a tab must not pass.
class Parser final : public http::request_parser<http::string_body> {
 public:
  explicit Parser(const beast::flat_buffer& input) : input_(input) {}

  // The raw value of the first Authorization header; nothing when there was none.
  const std::optional<std::string>& raw_authorization() const { return raw_authorization_; }

 private:
  // Since this overrides the base behaviour, it has to insert the field itself; otherwise req.find
  // would not see it. Only the first Authorization is recorded, so a later one has no effect on
  // the check.
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name == http::field::authorization && !seen_authorization_) {
      seen_authorization_ = true;
      raw_authorization_ = raw_value(value);
    }
    get().insert(name, name_string, value);
    ec = {};
  }

  // The value with the whitespace the parser cut off its end. A folded value (not a view of the
  // input) is marked with a tab so that it can never match.
  std::string raw_value(beast::string_view value) const {
    const auto data = input_.data();
    const char* begin = static_cast<const char*>(data.data());
    const char* end = begin + data.size();
    std::string out(value.data(), value.size());
    if (value.data() < begin || value.data() + value.size() > end) return out + "\t";
    // For a header sent as "Bearer abc" plus a space, the parser's value ends at c; the loop reads
    // on in the buffer and puts the space back. The presented token is then one character longer
    // than "abc", and check_auth refuses it by its length.
    for (const char* p = value.data() + value.size(); p < end && (*p == ' ' || *p == '\t'); ++p) out.push_back(*p);
    return out;
  }

  // Must be the buffer the parser is fed from and must outlive it, as raw_value tests pointers
  // against its bytes.
  const beast::flat_buffer& input_;
  bool seen_authorization_ = false;
  std::optional<std::string> raw_authorization_;
};

using Exchange = connection::Exchange<Parser>;

class Server final : public ApiServer, public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<const ApiState> state, std::vector<Route> routes, tcp::acceptor acceptor, std::uint16_t port)
      : state_(std::move(state)), router_(std::move(routes)), acceptor_(std::move(acceptor)), port_(port) {}

  std::uint16_t port() const override { return port_; }
  const std::string& token() const override { return state_->token; }

  // Returns without waiting for the acceptor to close: the work is only posted to the strand, and
  // the captured pointer keeps the server alive until it has run.
  void close() override {
    net::post(serial_, [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
  }

  Task<void> serve() override {
    auto self = shared_from_this();
    const connection::Acceptance how{
        [self](tcp::socket& s, connection::Slot& slot) { return self->serve_connection(s, slot); },
        util::log_target::kApiServer, "", std::make_shared<connection::Registry>(kMaxConnections, kMaxConnections)};
    const auto ec = co_await connection::accept_connections(acceptor_, how, serial_);
    if (ec) util::applog::logger(util::log_target::kApiServer)->error("api server stopped: {}", ec.message());
  }

 private:
  // The refusal of a request that does not pass the checks of check_auth; none when it passes.
  std::optional<Response> refusal(const Parser& parser) const {
    const auto& req = parser.get();
    AuthInput in;
    in.has_origin = req.find(http::field::origin) != req.end();
    if (auto it = req.find(http::field::host); it != req.end()) {
      in.host = std::string_view(it->value().data(), it->value().size());
    }
    if (parser.raw_authorization()) in.authorization = *parser.raw_authorization();
    return check_auth(in, state_->token, port_);
  }

  Task<Response> answer(Exchange& ex) {
    const auto& req = ex.parser.get();
    auto header = [&](http::field f) -> std::optional<std::string_view> {
      auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    // Checked with the head, before any body is waited for (see serve_connection).
    if (!ex.proven) {
      auto refused = refusal(ex.parser);
      // An exchange not marked as proven never reaches the router: it gets 401 even if the check
      // passes at this point, and an unauthorized client does not learn which paths exist.
      co_return refused ? std::move(*refused) : unauthorized(401);
    }

    const std::string method(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    auto m = router_.match(method, path);
    if (!m.path_known) co_return Response{404, "", "", {}};
    if (!m.route) co_return Response{405, "", "", {{"Allow", m.allow}}};

    Request r;
    r.method = method;
    r.path = std::string(path);
    for (const auto& p : m.raw_params) {
      auto d = percent_decode(p);
      if (!d) co_return plain(400, "Invalid URL: Cannot parse `" + p + "` as a path segment");
      r.params.push_back(std::move(*d));
    }
    if (auto ct = header(http::field::content_type)) r.content_type = std::string(*ct);
    // The closure refers to ex, and r lives in this frame, so a handler must not use either after
    // it has finished.
    r.read_body = [&ex]() { return ex.read_body(); };
    try {
      // The co_await has to stay inside the try, because an exception thrown in the handler's
      // coroutine surfaces where it is awaited.
      co_return co_await m.route->handler(*state_, r);
    } catch (const std::exception& e) {
      co_return api_error_json(ApiError{e.what(), std::nullopt, "internal", 500});
    }
  }

  static Task<void> write(beast::tcp_stream& stream, Response& r, bool head, unsigned version, bool keep,
                          beast::error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.keep_alive(keep);
    // Set from the body before it is moved out, and also for HEAD, which thus announces the length
    // a GET would have without sending the text.
    res.content_length(r.body.size());
    if (!head) res.body() = std::move(r.body);
    stream.expires_after(connection::kWriteTimeout);
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  }

  Task<void> serve_connection(tcp::socket& sock, connection::Slot& slot) {
    auto self = shared_from_this();
    connection::Rules<Parser, Response> rules;
    rules.slot = &slot;
    rules.body_limit = kBodyLimit;
    rules.linger_bytes = kLingerBytes;
    rules.handle = [self](Exchange& ex) { return self->answer(ex); };
    rules.write = &Server::write;
    rules.plain = [](unsigned status, std::string text) { return plain(status, std::move(text)); };
    rules.proves = [self](const Parser& p) { return !self->refusal(p); };
    co_await connection::serve_connection(sock, rules);
  }

  std::shared_ptr<const ApiState> state_;
  Router router_;
  // Must stay declared before serial_, whose initializer reads this acceptor's executor: members
  // are initialized in declaration order.
  tcp::acceptor acceptor_;
  // Where the accept loop and the close touch the acceptor, one at a time.
  net::any_io_executor serial_ = net::make_strand(acceptor_.get_executor());
  std::uint16_t port_;
};

}  // namespace

namespace {
// The text of a JSON request body, or the answer that refuses it.
Task<std::variant<std::string, Response>> read_json_text(Request& req) {
  if (!req.content_type || !is_json_media_type(*req.content_type)) {
    co_return plain(415, "Expected request with `Content-Type: application/json`");
  }
  BodyRead b = co_await req.read_body();
  if (b.kind == BodyRead::TooLarge) co_return plain(413, "Failed to buffer the request body: length limit exceeded");
  if (b.kind == BodyRead::Failed) co_return plain(400, "Failed to buffer the request body: " + b.reason);
  co_return std::move(b.text);
}
}  // namespace

Task<std::variant<json, Response>> read_json_body(Request& req, const RecordSpec& spec) {
  auto text = co_await read_json_text(req);
  if (auto* refused = std::get_if<Response>(&text)) co_return std::move(*refused);
  co_return parse_json_record(std::get<std::string>(text), spec);
}

// The shape only guides the duplicate-key check, so the caller still has to read the fields and
// check their types, for example with rd::record; read_json_body takes a RecordSpec instead.
Task<std::variant<json, Response>> read_body_json(Request& req, const BodyShape& shape) {
  auto text = co_await read_json_text(req);
  if (auto* refused = std::get_if<Response>(&text)) co_return std::move(*refused);
  co_return parse_body(std::get<std::string>(text), shape);
}

// The order decides the status: an Origin header or a wrong or missing Host gives 403 whatever the
// token is, and only then does a bad token give 401. An empty result means the request passes.
std::optional<Response> check_auth(const AuthInput& in, std::string_view token, std::uint16_t port) {
  if (in.has_origin) return unauthorized(403);
  // DNS rebinding: a page of another site that resolves its own name to 127.0.0.1 sends its
  // own Host; only the loopback names of this port are served.
  const std::string p = ":" + std::to_string(port);
  // A missing Host becomes an empty string, which equals neither name. With port 5123,
  // "LocalHost:5123" passes and "localhost" without the port does not.
  const std::string host = in.host ? lower_ascii(*in.host) : std::string();
  if (host != "127.0.0.1" + p && host != "localhost" + p) return unauthorized(403);
  std::string_view presented;
  if (in.authorization) {
    std::string_view v = *in.authorization;
    const bool clean = std::all_of(v.begin(), v.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u >= 32 && u <= 126) || u == '\t';
    });
    // The scheme is matched with exact case and one space; what follows is taken whole, so further
    // spaces count as part of the token.
    if (clean && v.substr(0, 7) == "Bearer ") presented = v.substr(7);
  }
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must agree first. Its
  // running time does not depend on where the bytes differ, so timing does not reveal a partly
  // right token.
  if (presented.size() != token.size()) return unauthorized(401);
  if (CRYPTO_memcmp(presented.data(), token.data(), token.size()) != 0) return unauthorized(401);
  return std::nullopt;
}

Result<std::string> make_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the random generator failed");
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // Takes six bits per character: 32 bytes are 256 bits, which give 42 characters with 4 bits
    // left over. High bits shifted out of acc were already used, since at most 4 bits wait when
    // the next byte comes.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Two zero bits fill up the last 4 to make the 43rd character; no padding sign is added.
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3f]);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

std::string api_info_json(std::uint16_t port, std::string_view token, std::uint32_t pid, std::string_view version,
                          bool headless) {
  util::ordered_json o;
  o["port"] = port;
  o["token"] = std::string(token);
  o["pid"] = pid;
  o["version"] = std::string(version);
  o["headless"] = headless;
  return util::dump_pretty(o);
}

Result<std::shared_ptr<ApiServer>> ApiServer::bind(ApiApp app, std::vector<Route> extra_routes) {
  TOLVANE_TRY_ASSIGN(auto dir, app.dirs.app_data());
  beast::error_code ec;
  tcp::acceptor acceptor(platform::runtime::shared().executor());
  // Port 0 lets the system pick a free port, which local_endpoint reports after the bind.
  const tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) platform::set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("bind 127.0.0.1:0: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("local address: " + ec.message());
  const std::uint16_t port = local.port();
  TOLVANE_TRY_ASSIGN(auto token, make_token());
  // Copied because app is moved into the state on the next line, while the text for api.json still
  // needs the version.
  const std::string version = app.version;
  auto state = std::make_shared<const ApiState>(ApiState{std::move(app), token});
  std::vector<Route> routes = routes_library();
  for (auto& r : routes_jobs()) routes.push_back(std::move(r));
  for (auto& r : extra_routes) routes.push_back(std::move(r));
  const std::string info = api_info_json(port, token, static_cast<std::uint32_t>(::getpid()), version,
                                         settings::HEADLESS_MODE.load());
  // Written only once the socket listens, so a client that reads the file finds a port where
  // connections are already queued.
  TOLVANE_TRY(write_private_atomic(dir, info));
  util::applog::logger(util::log_target::kApiServer)->info("api listening on 127.0.0.1:{}", port);
  return std::shared_ptr<ApiServer>(std::make_shared<Server>(std::move(state), std::move(routes), std::move(acceptor), port));
}

Task<void> api_server_task(ApiApp app, std::vector<Route> extra_routes) {
  auto server = ApiServer::bind(std::move(app), std::move(extra_routes));
  if (!server) {
    util::applog::logger(util::log_target::kApiServer)->error("api server stopped: {}", server.error());
    co_return;
  }
  co_await (*server)->serve();
}

void spawn_api_server(ApiApp app, std::vector<Route> extra_routes) {
  // Mutable because it moves its captures out. api_server_task takes its arguments by value, so
  // they live in its own frame after the lambda is gone.
  platform::runtime::spawn_task([app = std::move(app), routes = std::move(extra_routes)]() mutable {
    return api_server_task(std::move(app), std::move(routes));
  });
}

// The overload with an error code keeps a failed removal from throwing; neither that nor a missing
// file is reported.
void remove_api_json(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / "api.json", ec);
}

}  // namespace tolvane::api
