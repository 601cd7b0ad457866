/*
 * Serves files from disk over HTTP on a loopback port, to clients that send the right proxy
 * credentials. One thread accepts connections and gives each its own thread, which answers
 * requests in turn until the peer closes, goes idle or an error occurs. A request passes the
 * credential check, the method check, path extraction and the file scope before the disk is
 * touched; its Range header then decides between whole file, partial content and refusal. The
 * options, expected credentials and port are set before the accept thread starts and only read
 * afterwards, so they need no lock.
 */
#include "platform/shell/asset_server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <charconv>
#include <fstream>
#include <thread>

#include "applog.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/file_scope.hpp"

namespace tolvane::platform::shell {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kLogTarget = "tolvane_lib::platform::shell";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits only, over the whole text: a sign, trailing characters as in "12x", or a value
// beyond 64 bits gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. 18 bytes need 24 + 1; the returned count, 24, leaves the NUL out, so
  // the resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The comparison takes the same time wherever the first difference lies. Sizes must be compared
// first because CRYPTO_memcmp reads `a.size()` bytes from both sides.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string read_part(const fs::path& p, std::uint64_t offset, std::uint64_t len) {
  std::ifstream in(p, std::ios::binary);
  std::string out(len, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(len));
  // Near the end of the file fewer bytes arrive than were asked for; the count trims the unused
  // zeros. A file that can't be opened yields an empty string.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

class Server final : public LocalFileServer {
 public:
  explicit Server(Options o) : opts_(std::move(o)), acceptor_(ctx_) {
    // Built once and compared with the whole header value: user "a" and password "b" give "Basic
    // YTpi".
    expected_auth_ = "Basic " + base64(opts_.user + ":" + opts_.password);
  }

  Status listen() {
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is read back below once the socket is
    // bound.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("local file server: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { accept_loop(); }).detach();
    return {};
  }

  std::uint16_t port() const override { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket sock(ctx_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) {
        if (!acceptor_.is_open()) return;
        continue;
      }
      std::thread([this, s = std::move(sock)]() mutable { serve_connection(std::move(s)); }).detach();
    }
  }

  template <class Res>
  void finish(Res& res, bool keep_alive) {
    res.set(http::field::access_control_allow_origin, opts_.window_origin);
    res.keep_alive(keep_alive);
    // Derives Content-Length from the body, so the body must be complete before this is called.
    res.prepare_payload();
  }

  void serve_connection(tcp::socket sock) {
    // Lives as long as the connection: one read may also take in the start of the next request,
    // which has to be kept for the next round.
    boost::beast::flat_buffer buf;
    for (;;) {
      // A connection idle for a minute is closed, which gives its thread back.
      pollfd pfd{sock.native_handle(), POLLIN, 0};
      // Polls only when nothing is buffered, since the socket wouldn't signal bytes that were
      // already read from it.
      if (buf.size() == 0 && poll(&pfd, 1, 60'000) <= 0) return;
      http::request<http::empty_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      if (!answer(sock, req)) return;
      if (!req.keep_alive()) return;
    }
  }

  // Writes the answer; false when the connection must close.
  bool answer(tcp::socket& sock, const http::request<http::empty_body>& req) {
    boost::system::error_code ec;
    auto simple = [&](http::status st) {
      http::response<http::string_body> res{st, req.version()};
      if (st == http::status::proxy_authentication_required) {
        res.set(http::field::proxy_authenticate, "Basic realm=\"tolvane\"");
      }
      finish(res, req.keep_alive());
      http::write(sock, res, ec);
      return !ec;
    };
    auto auth = req.find(http::field::proxy_authorization);
    // Missing credentials get a 407 challenge, which invites the client to send them; wrong ones
    // get a plain 403 below.
    if (auth == req.end()) return simple(http::status::proxy_authentication_required);
    if (!same_secret(trim(std::string_view(auth->value().data(), auth->value().size())), expected_auth_)) {
      return simple(http::status::forbidden);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return simple(http::status::method_not_allowed);
    }
    auto host = req.find(http::field::host);
    const std::string_view host_value = host == req.end() ? "" : std::string_view(host->value().data(), host->value().size());
    auto path = asset_path_from_target(std::string_view(req.target().data(), req.target().size()), host_value);
    if (!path.ok() || !file_scope::is_allowed(path.value())) {
      applog::logger(kLogTarget)->debug("local file refused: {}", std::string(req.target()));
      return simple(http::status::forbidden);
    }
    std::error_code fec;
    if (!fs::is_regular_file(path.value(), fec)) return simple(http::status::not_found);
    const std::uint64_t size = fs::file_size(path.value(), fec);
    if (fec) return simple(http::status::not_found);
    const std::string type = content_type_for(read_part(path.value(), 0, 512), path.value().string());
    const bool head = req.method() == http::verb::head;

    // Three outcomes: no value serves the whole file, an empty list means no range fits (416), and
    // a filled list gives 206.
    std::optional<std::vector<ByteRange>> ranges;
    if (auto r = req.find(http::field::range); r != req.end()) {
      ranges = parse_range(std::string_view(r->value().data(), r->value().size()), size);
    }
    if (!ranges) {
      http::response<http::file_body> res{http::status::ok, req.version()};
      res.body().open(path.value().c_str(), boost::beast::file_mode::scan, ec);
      if (ec) return simple(http::status::forbidden);
      res.set(http::field::content_type, type);
      res.set(http::field::accept_ranges, "bytes");
      finish(res, req.keep_alive());
      // HEAD sends the same headers as GET without the file's bytes, so the length is set by hand
      // from `size`.
      if (head) {
        http::response<http::empty_body> h{http::status::ok, req.version()};
        h.base() = res.base();
        h.content_length(size);
        http::serializer<false, http::empty_body> sr{h};
        http::write_header(sock, sr, ec);
      } else {
        http::write(sock, res, ec);
      }
      return !ec;
    }
    http::response<http::string_body> res{http::status::partial_content, req.version()};
    res.set(http::field::accept_ranges, "bytes");
    if (ranges->empty()) {
      res.result(http::status::range_not_satisfiable);
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
    } else if (ranges->size() == 1) {
      ByteRange br = ranges->front();
      // `last` is inclusive, hence the - 1. Content-Range reports the shortened end, so the client
      // can ask for the rest.
      br.last = std::min(br.last, br.first + kMaxRangeBytes - 1);
      res.set(http::field::content_type, type);
      res.set(http::field::content_range,
              "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(size));
      if (!head) res.body() = read_part(path.value(), br.first, br.last - br.first + 1);
    } else {
      // The boundary must not occur in the file data; a fresh random text makes that practically
      // certain.
      const std::string boundary = random_credential();
      res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
      std::string body;
      // Each part is cut like a single range; at most 16 parts keep the answer small.
      std::size_t parts = 0;
      for (ByteRange br : *ranges) {
        if (++parts > 16) break;
        br.last = std::min(br.last, br.first + kMaxRangeBytes - 1);
        body += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(size) + "\r\n\r\n";
        body += read_part(path.value(), br.first, br.last - br.first + 1);
        body += "\r\n";
      }
      body += "--" + boundary + "--\r\n";
      if (!head) res.body() = std::move(body);
    }
    finish(res, req.keep_alive());
    http::write(sock, res, ec);
    return !ec;
  }

  Options opts_;
  std::string expected_auth_;
  // Declared before the acceptor, which is constructed from it and must be destroyed first.
  net::io_context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace

// Gives nothing when the header is malformed or not in bytes, and an empty list when it is well
// formed but no range fits. "bytes=0-99,-50" for 1000 bytes gives 0-99 and 950-999.
std::optional<std::vector<ByteRange>> parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<ByteRange> out;
  bool any = false;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view spec = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (spec.empty()) continue;
    any = true;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {  // suffix: the last N bytes
      auto n = parse_u64(b);
      if (!n) return std::nullopt;
      // Also keeps `size - 1` from wrapping around for an empty file.
      if (*n == 0 || size == 0) continue;
      // A suffix longer than the file means all of it: "-500" of 200 bytes gives 0-199.
      out.push_back({size - std::min(*n, size), size - 1});
      continue;
    }
    auto first = parse_u64(a);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = parse_u64(b);
      // One reversed range discards the whole header, not just that entry.
      if (!l || *l < *first) return std::nullopt;
      // An end past the file is clamped: "900-5000" of 1000 bytes gives 900-999.
      last = std::min(*l, last);
    }
    if (*first >= size) continue;  // unsatisfiable; others may still be
    out.push_back({*first, last});
  }
  if (!any) return std::nullopt;
  return out;
}

Result<fs::path> asset_path_from_target(std::string_view target, std::string_view host_header) {
  std::string_view host = host_header;
  // A client using a proxy sends the full URL as target; its host then replaces the Host header.
  if (target.starts_with("http://")) {
    const std::string_view rest = target.substr(7);
    const auto slash = rest.find('/');
    host = rest.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host != kAssetHost) return fail("not the local-file host");
  // Cut before decoding, so an encoded "?" or "#" stays part of the file name.
  if (const auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with("/")) return fail("malformed path");
  // Only the URL's own slash is dropped; what follows must itself be absolute, so "//tmp/a.png"
  // names /tmp/a.png.
  const std::string decoded = percent_decode(target.substr(1));
  // System calls stop at a NUL, so the file opened would differ from the path that was checked.
  if (decoded.find('\0') != std::string::npos) return fail("malformed path");
  const fs::path p(decoded);
  if (!p.is_absolute()) return fail("not an absolute path");
  // Runs on the decoded path, so encoded dots are seen too. Whole components are compared, which
  // leaves a name like "a..b" usable.
  for (const auto& part : p) {
    if (part == "..") return fail("parent-folder steps are not allowed");
  }
  return p;
}

std::string random_credential() {
  unsigned char bytes[18];
  // 18 is a multiple of 3, so the text is exactly 24 characters without "=" padding.
  RAND_bytes(bytes, sizeof bytes);
  std::string b = base64(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  // Replaces the two base64 characters that have a meaning of their own in URLs.
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

Result<std::unique_ptr<LocalFileServer>> LocalFileServer::start(Options options) {
  auto s = std::make_unique<Server>(std::move(options));
  // The socket is already listening when the caller receives the server, so `port()` is valid at
  // once.
  TOLVANE_TRY(s->listen());
  return std::unique_ptr<LocalFileServer>(std::move(s));
}

}  // namespace tolvane::platform::shell
