/*
 * Answers GET and HEAD requests for local files on a loopback port, one coroutine per connection.
 * start() builds the server and listen() binds it and spawns accept_loop(), which gives each
 * socket its own strand and hands it to connection(). That reads requests one after another and
 * passes them to answer(), which checks the credential, method, host and path in that order before
 * opening a file. The free functions below turn a request target into a path and a Range header
 * into byte spans. Connections share the options, the expected credential and an atomic count of
 * open connections.
 */
#include "shell/asset_server.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <tuple>
#include <utility>  // before asio

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/file_scope.hpp"

namespace tolvane::platform::shell {
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kLogTarget = util::log_target::kPlatformShell;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts plain decimal digits only. from_chars takes no sign or leading blank for an unsigned
// type and reports overflow as an error, and the end-pointer test rejects trailing text such as
// "12x".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string base64(std::string_view in) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes; its return value leaves
  // that byte out, so the resize drops it. Five input bytes give 4 * (7 / 3) + 1 = 9 bytes of
  // buffer and 8 characters of result.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guess matched. It reads a.size() bytes from both sides, which is why the lengths are
  // compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The type of a local file: as for the app's own assets, except that a file whose type is not
// known goes out as bytes (with nosniff on every answer, the web view never guesses one).
std::string local_file_type(std::string_view head, const fs::path& path) {
  std::string t = content_type_for(head, path.string());
  // content_type_for falls back to text/html for an extension it does not know, so that answer is
  // believed here only for .html and .htm. A file named "notes.xyz" without a known signature
  // becomes application/octet-stream.
  if (t == "text/html") {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".html" && ext != ".htm") t = "application/octet-stream";
  }
  return t;
}

// An open file that closes itself.
struct File {
  int fd = -1;
  explicit File(int f) : fd(f) {}
  // A copy would close the same descriptor twice, and the second close could hit a descriptor
  // opened in between.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// Bytes [offset, offset + len) of the file, as far as it has them.
std::string read_at(int fd, std::uint64_t offset, std::size_t len) {
  // pread may return less than asked, so the loop goes on until len bytes are in, the file ends or
  // an error occurs. An error looks like the end of the file: callers see only a shorter string
  // and must compare its size when they need every byte.
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// One piece of an answer body: literal text, or a span of the file.
struct Piece {
  // Non-empty text decides that a piece is literal. An empty file is a span of length 0, which
  // adds nothing to the length and writes nothing.
  std::string text;
  std::uint64_t first = 0, length = 0;  // of the file, when text is empty
};

class Server final : public LocalFileServer, public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Options o) : opts_(std::move(o)), acceptor_(runtime::shared().executor()) {
    // Reads opts_, not o, because o has already been moved from.
    expected_auth_ = "Basic " + base64(opts_.user + ":" + opts_.password);
  }

  // Must run after the object is owned by a shared_ptr, since shared_from_this() throws otherwise;
  // this is why the constructor does not do this work. Each step runs only if the one before
  // succeeded, so ec keeps the first error.
  Status listen() {
    boost::system::error_code ec;
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) set_close_on_exec(acceptor_.native_handle());
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("local file server: " + ec.message());
    // The bind asked for port 0, so the real number is known only from the bound socket. It is
    // stored before the accept loop starts and does not change afterwards.
    port_ = acceptor_.local_endpoint().port();
    // The captured pointer keeps the server alive for as long as the loop runs, even when the
    // caller drops its own.
    net::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                  net::detached);
    return {};
  }

  std::uint16_t port() const override { return port_; }

 private:
  net::awaitable<void> accept_loop() {
    auto backoff = kFirstBackoff;
    for (;;) {
      boost::system::error_code ec;
      // Each connection gets its own strand, so its reads, writes and timeouts do not run at the
      // same time even if several threads serve the executor.
      tcp::socket sock = co_await acceptor_.async_accept(net::make_strand(acceptor_.get_executor()),
                                                         net::redirect_error(net::use_awaitable, ec));
      if (!acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors, say: the listener stays readable, so retrying at once would spin.
        // Wait, longer each time, and try again.
        net::steady_timer t(acceptor_.get_executor(), backoff);
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
        // The pause doubles from 20 ms: 40, 80, 160, 320, 640, then 1000, where it stays. A
        // successful accept sets it back to 20.
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLastBackoff);
        continue;
      }
      backoff = kFirstBackoff;
      set_close_on_exec(sock.native_handle());
      // Only this loop raises the count, so testing first and adding afterwards cannot exceed the
      // limit. Connections ending on other threads can only lower it in between.
      if (open_.load() >= opts_.max_connections) {
        boost::system::error_code ignored;
        sock.close(ignored);  // the web view opens few connections; this is someone else
        continue;
      }
      open_.fetch_add(1);
      auto ex = sock.get_executor();
      net::co_spawn(
          ex,
          [self = shared_from_this(), s = std::move(sock)]() mutable -> net::awaitable<void> {
            // The exception is caught here so that the count below is lowered however the
            // connection ends. If it escaped, the slot would stay taken, and enough of those would
            // make the loop turn away every new connection.
            try {
              co_await self->connection(beast::tcp_stream(std::move(s)));
            } catch (const std::exception& e) {
              util::applog::logger(kLogTarget)->debug("local file connection ended: {}", e.what());
            }
            self->open_.fetch_sub(1);
          },
          net::detached);
    }
  }

  net::awaitable<void> connection(beast::tcp_stream stream) {
    // Outlives the single request: bytes of a following request that arrive early stay here for
    // the next round. The parser is new each time because it can hold only one message.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      boost::system::error_code ec;
      // A request must arrive whole within the time limit, or the connection ends.
      stream.expires_after(opts_.header_timeout);
      // The time limit also covers the idle wait for the next request on a kept connection. A
      // timeout, a header over 16 KiB or a request with a body ends up in ec, and the connection
      // closes without an answer.
      co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      const auto& req = parser.get();
      const bool keep = co_await answer(stream, req);
      if (!keep || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.close();
  }

  // Puts the headers shared by all answers on a response. Error answers need the allowed origin
  // too, or the page could not read their status.
  template <class Res>
  void finish(Res& res, bool keep_alive) {
    res.set(http::field::access_control_allow_origin, opts_.window_origin);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
  }

  net::awaitable<bool> simple(beast::tcp_stream& stream, const http::request<http::empty_body>& req,
                              http::status st) {
    http::response<http::empty_body> res{st, req.version()};
    if (st == http::status::proxy_authentication_required) {
      res.set(http::field::proxy_authenticate, "Basic realm=\"tolvane\"");
    }
    finish(res, req.keep_alive());
    // Without a length of 0 the client on a kept connection could not tell that the answer has
    // ended.
    if (st != http::status::no_content) res.content_length(0);  // a 204 carries no length
    boost::system::error_code ec;
    stream.expires_after(kWriteTimeout);
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
  }

  // Writes the answer; false when the connection must close.
  net::awaitable<bool> answer(beast::tcp_stream& stream, const http::request<http::empty_body>& req) {
    const std::string_view target(req.target().data(), req.target().size());
    auto auth = req.find(http::field::proxy_authorization);
    if (auth == req.end()) {
      // The web view sends the credential unasked once it has it; a page request that still
      // comes without it would be challenged in a burst with others.
      util::applog::logger(kLogTarget)->info("local file request without the proxy credential: {}", target);
      co_return co_await simple(stream, req, http::status::proxy_authentication_required);
    }
    if (!same_secret(trim(std::string_view(auth->value().data(), auth->value().size())), expected_auth_)) {
      co_return co_await simple(stream, req, http::status::forbidden);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_return co_await simple(stream, req, http::status::method_not_allowed);
    }
    auto host = req.find(http::field::host);
    const std::string_view host_value = host == req.end() ? "" : std::string_view(host->value().data(), host->value().size());
    // Comes after the credential test, so a 204 proves that the credential was accepted, and
    // before the path is parsed, because the root names no file and would be refused.
    if (is_credential_check(target, host_value)) co_return co_await simple(stream, req, http::status::no_content);
    auto path = asset_path_from_target(std::string_view(req.target().data(), req.target().size()), host_value);
    if (!path.ok() || !file_scope::is_allowed(path.value())) {
      util::applog::logger(kLogTarget)->debug("local file refused: {}", std::string(req.target()));
      co_return co_await simple(stream, req, http::status::forbidden);
    }
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer, and O_NOCTTY
    // keeps a terminal device from becoming the controlling one. Neither is served: the S_ISREG
    // test below lets only regular files through.
    File file(::open(path.value().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Saved at once because later calls may overwrite errno. It means something only when the open
    // failed.
    const int open_err = errno;
    struct stat sb {};
    if (file.fd < 0 || ::fstat(file.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      // A folder or device that opened counts as not found, like ENOENT and ENOTDIR. Other open
      // errors, such as EACCES, give 403.
      const bool missing = file.fd >= 0 || open_err == ENOENT || open_err == ENOTDIR;
      co_return co_await simple(stream, req, missing ? http::status::not_found : http::status::forbidden);
    }
    const std::uint64_t size = static_cast<std::uint64_t>(sb.st_size);
    const std::string type = local_file_type(read_at(file.fd, 0, 512), path.value());
    const bool head = req.method() == http::verb::head;

    // Three cases follow: no value sends the whole file with 200, an empty list gives 416, and a
    // filled list gives 206. HEAD takes the same path, so its headers match those of a GET.
    std::optional<std::vector<ByteRange>> ranges;
    if (auto r = req.find(http::field::range); r != req.end()) {
      ranges = parse_range(std::string_view(r->value().data(), r->value().size()), size);
    }
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::accept_ranges, "bytes");
    finish(res, req.keep_alive());
    std::vector<Piece> body;
    if (!ranges) {
      res.set(http::field::content_type, type);
      body.push_back({{}, 0, size});
    } else if (ranges->empty()) {
      res.result(http::status::range_not_satisfiable);
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
    } else if (ranges->size() == 1) {
      ByteRange br = ranges->front();
      // For "bytes=0-" on a file of 5,000,000 bytes, last drops from 4999999 to 1023999, and
      // Content-Range reads "bytes 0-1023999/5000000". The total tells the client that more can be
      // asked for.
      br.last = std::min(br.last, br.first + kMaxRangeBytes - 1);
      res.result(http::status::partial_content);
      res.set(http::field::content_type, type);
      res.set(http::field::content_range,
              "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(size));
      body.push_back({{}, br.first, br.last - br.first + 1});
    } else {
      // Each part is cut like a single range; at most 16 parts keep the answer small.
      res.result(http::status::partial_content);
      const std::string boundary = random_credential();
      res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
      std::size_t parts = 0;
      for (ByteRange br : *ranges) {
        if (++parts > kMaxParts) break;
        br.last = std::min(br.last, br.first + kMaxRangeBytes - 1);
        body.push_back({"--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                            std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(size) +
                            "\r\n\r\n",
                        0, 0});
        body.push_back({{}, br.first, br.last - br.first + 1});
        body.push_back({"\r\n", 0, 0});
      }
      body.push_back({"--" + boundary + "--\r\n", 0, 0});
    }
    std::uint64_t length = 0;
    // Must count exactly what the loop below writes, part headers and closing boundary included,
    // since the client finds the end of the answer by this number.
    for (const auto& p : body) length += p.text.empty() ? p.length : p.text.size();
    res.content_length(length);

    boost::system::error_code ec;
    // The response type has an empty body, so the serializer sends the header alone, and the
    // pieces are then written straight to the stream under the length set above.
    http::response_serializer<http::empty_body> sr{res};
    stream.expires_after(kWriteTimeout);
    co_await http::async_write_header(stream, sr, net::redirect_error(net::use_awaitable, ec));
    if (ec || head) co_return !ec;
    // The body goes out from the file in chunks; nothing holds more than one chunk in memory.
    for (const auto& p : body) {
      if (!p.text.empty()) {
        stream.expires_after(kWriteTimeout);
        co_await net::async_write(stream, net::buffer(p.text), net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return false;
        continue;
      }
      for (std::uint64_t done = 0; done < p.length;) {
        // A range of 1,024,000 bytes goes out as three chunks of 262,144 and one of 237,568.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, p.length - done));
        const std::string chunk = read_at(file.fd, p.first + done, want);
        // A file that shrank while it was sent: the promised length cannot be kept.
        if (chunk.size() != want) co_return false;
        // The deadline is renewed for each chunk, so a large file may take as long as it needs
        // while each write finishes within 60 seconds.
        stream.expires_after(kWriteTimeout);
        co_await net::async_write(stream, net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return false;
        done += want;
      }
    }
    co_return true;
  }

  static constexpr std::chrono::milliseconds kFirstBackoff{20};
  static constexpr std::chrono::milliseconds kLastBackoff{1000};
  static constexpr std::chrono::seconds kWriteTimeout{60};
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kMaxParts = 16;

  Options opts_;
  std::string expected_auth_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Atomic because the accept loop and the connections' strands may run on different threads.
  std::atomic<std::size_t> open_{0};
};

// A request's host without its port and its path, from an absolute-form target
// ("http://host:port/path") or else from the Host header and an origin-form target.
std::pair<std::string_view, std::string_view> host_and_path(std::string_view target, std::string_view host_header) {
  std::string_view host = host_header;
  if (target.starts_with("http://")) {
    const std::string_view rest = target.substr(7);
    const auto slash = rest.find('/');
    host = rest.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return {host, target};
}

}  // namespace

bool is_credential_check(std::string_view target, std::string_view host_header) {
  const auto [host, path] = host_and_path(target, host_header);
  return host == kAssetHost && path == "/";
}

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
    // Set before the range is checked against the size, which separates two outcomes: "bytes=,"
    // names no range and the header is ignored, while "bytes=2000-" on 1000 bytes names one that
    // cannot be met and leaves an empty list.
    any = true;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {  // suffix: the last N bytes
      auto n = parse_u64(b);
      if (!n) return std::nullopt;
      // Skipping an empty file here also keeps size - 1 below from wrapping around.
      if (*n == 0 || size == 0) continue;
      // With 1000 bytes, "-200" gives 800 to 999, and "-5000" is held to the size and gives 0 to
      // 999.
      out.push_back({size - std::min(*n, size), size - 1});
      continue;
    }
    auto first = parse_u64(a);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = parse_u64(b);
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, last);
    }
    // This test also guarantees first <= last for what is stored: with an open end, last is size -
    // 1 and could otherwise lie below first.
    if (*first >= size) continue;  // unsatisfiable; others may still be
    out.push_back({*first, last});
  }
  if (!any) return std::nullopt;
  // Ranges apart from each other keep the order they were asked in; once two overlap, all are
  // sorted and merged.
  std::vector<ByteRange> merged = out;
  std::sort(merged.begin(), merged.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
  bool overlap = false;
  std::size_t n = 0;
  for (const ByteRange& r : merged) {
    // The + 1 joins ranges that only touch: 0-99 and 100-199 become 0-199. Merging in place works
    // because n never passes the element being read. Sorted 0-99, 50-149, 300-399 ends as 0-149
    // and 300-399.
    if (n > 0 && r.first <= merged[n - 1].last + 1) {
      overlap = true;
      merged[n - 1].last = std::max(merged[n - 1].last, r.last);
    } else {
      merged[n++] = r;
    }
  }
  merged.resize(n);
  return overlap ? merged : out;
}

Result<fs::path> asset_path_from_target(std::string_view target, std::string_view host_header) {
  std::string_view host;
  std::tie(host, target) = host_and_path(target, host_header);
  if (host != kAssetHost) return fail("not the local-file host");
  // Cut before decoding, so an encoded "?" or "#" stays part of the file name.
  if (const auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with("/")) return fail("malformed path");
  // Only the URL's own slash is removed; the rest must decode to an absolute path.
  // "/%2Fhome%2Fa.mp4" gives "/home/a.mp4", while "/home/a.mp4" gives "home/a.mp4" and is refused
  // below.
  const std::string decoded = percent_decode(target.substr(1));
  // open() takes a C string and would stop at the NUL, so the path opened would differ from the
  // one checked.
  if (decoded.find('\0') != std::string::npos) return fail("malformed path");
  const fs::path p(decoded);
  if (!p.is_absolute()) return fail("not an absolute path");
  // Looks at the decoded parts, so an encoded ".." is found as well, while a name such as "a..b"
  // passes.
  for (const auto& part : p) {
    if (part == "..") return fail("parent-folder steps are not allowed");
  }
  return p;
}

std::string random_credential() {
  // 18 is a multiple of 3, so the text is 24 characters long with no "=" padding. answer() also
  // uses such a text as its multipart boundary.
  unsigned char bytes[18];
  RAND_bytes(bytes, sizeof bytes);
  std::string b = base64(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

Result<std::shared_ptr<LocalFileServer>> LocalFileServer::start(Options options) {
  auto s = std::make_shared<Server>(std::move(options));
  TOLVANE_TRY(s->listen());
  return std::shared_ptr<LocalFileServer>(std::move(s));
}

}  // namespace tolvane::platform::shell
