// The HTTP/1.1 connection layer of the local API and the sharing server: the accept loop, the
// request loop of one connection (keep-alive, "100 Continue", bodies read on demand and capped,
// bad heads answered, a lingering close) and their timeouts. The servers bring their own
// parser, handler and answer type.
#pragma once

#include <utility>  // before asio

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/server.hpp"

namespace tolvane::api::connection {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

inline constexpr std::size_t kHeaderLimit = 16 * 1024;
// A new connection must send its first request head within kHeadTimeout; between the requests
// of a kept connection the wait is kIdleTimeout.
inline constexpr auto kHeadTimeout = std::chrono::seconds(5);
inline constexpr auto kIdleTimeout = std::chrono::seconds(120);
// A body may take kBodyGrace for its first bytes and must then keep coming at kMinBodyRate
// bytes a second on average: a trickle is cut off, a large body that arrives at any useful
// speed is not.
inline constexpr auto kBodyGrace = std::chrono::seconds(10);
inline constexpr std::uint64_t kMinBodyRate = 8 * 1024;
inline constexpr auto kWriteTimeout = std::chrono::seconds(60);
inline constexpr auto kLingerTimeout = std::chrono::seconds(5);

class Registry;

// What an open connection is doing, for the choice of the one to close when room is needed.
enum class Phase {
  Head,       // waiting for a request head
  Busy,       // a request head is read; its body may still be coming
  Answering,  // the request is read in full (or its answer is made): answered, the answer written
  Closing,    // the last answer is out (or the head was bad): lingering before the close
};

// The place of one open connection in its server's `Registry`. Touched on the connection's
// strand only, except `phase`, `proven`, `since` and `counted`, which the registry guards.
struct Slot {
  Registry* owner = nullptr;
  std::string peer;
  net::any_io_executor executor;
  Phase phase = Phase::Head;
  // The last request carried the server's credential (session cookie, bearer token).
  bool proven = false;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();  // of `phase`
  bool counted = true;  // false once the registry let another connection take its place
  bool evicted = false;
  std::function<void()> close;  // closes the socket while the connection runs
};

// The open connections of one server: at most `max_total`, at most `max_per_peer` from one
// address. A connection beyond either bound takes the place of another one, which is closed.
// When none may be closed (credited requests or new connections that still have time to send
// their heads hold every place), the new connection waits for a place on its own for up to
// kAdmitWait, as long as no more than `max_total` wait; otherwise it is closed at once. The
// accept loop never waits.
// The place is taken, in this order, from
//   - a connection whose last request did not carry the server's credential (a bare one, a
//     head or a body still coming in, a refused request after its answer), lingering ones
//     first, then the oldest; one whose request is read in full gets kEvictAfter to be
//     answered, so that a complete request is not left without an answer;
//   - a credited connection that lingers after its last answer;
//   - a credited connection that has waited for its next request head for kEvictAfter.
// A credited request that is being served is never closed for another connection, and a
// connection gets kEvictAfter to send a head. Beyond the address's own bound the place comes
// from that address; beyond the total, from the address that holds the most connections (and
// never from one that holds fewer than the newcomer's), which then leaves no time for heads:
// one address, or a few, can never take the places of everybody else.
inline constexpr auto kEvictAfter = std::chrono::seconds(1);
inline constexpr auto kAdmitWait = std::chrono::seconds(5);

class Registry {
 public:
  using Clock = std::chrono::steady_clock;
  Registry(std::size_t max_total, std::size_t max_per_peer) : max_total_(max_total), max_per_peer_(max_per_peer) {}
  // A slot for a new connection from `peer` (served on `ex`), or none: no place now.
  std::shared_ptr<Slot> admit(const std::string& peer, net::any_io_executor ex, Clock::time_point now = Clock::now());
  // Moves the connection to `phase`; `proven` tells whether its current request carried the
  // credential. False when it lost its place meanwhile.
  bool enter(Slot& slot, Phase phase, bool proven, Clock::time_point now = Clock::now());
  void leave(const std::shared_ptr<Slot>& slot);
  std::size_t open() const;
  // A turn to wait for a place, or false: too many wait already. Every turn taken is given back
  // with `unqueue`.
  bool queue();
  void unqueue();

 private:
  void uncount(Slot& slot);
  std::shared_ptr<Slot> victim(const std::string& peer, bool same_peer, Clock::time_point now) const;
  const std::size_t max_total_, max_per_peer_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Slot>> slots_;  // in arrival order
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t total_ = 0;
  std::size_t waiting_ = 0;
};

// One request on its connection; its body is read on the first demand, at most once.
template <class Parser>
struct Exchange {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  std::uint64_t body_limit;
  // The request carried the server's credential (see Rules::proves).
  bool proven = false;
  bool expects_continue = false;
  bool sent_continue = false;
  bool must_close = false;
  std::optional<BodyRead> body;
  // The connection's place; none: not counted.
  Slot* slot = nullptr;

  // Marks the request as read in full: from now on it is answered before its place can be given
  // away. False when the place was given away meanwhile.
  bool complete();

  Task<BodyRead> read_body() {
    if (body) co_return *body;
    body.emplace();
    BodyRead& out = *body;
    if (parser.is_done()) {
      out.text = std::move(parser.get().body());
      co_return out;
    }
    if (auto n = parser.content_length(); n && *n > body_limit) {
      out.kind = BodyRead::TooLarge;
      must_close = true;
      co_return out;
    }
    beast::error_code ec;
    if (expects_continue && !sent_continue) {
      sent_continue = true;
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      stream.expires_after(kWriteTimeout);
      co_await http::async_write(stream, cont, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        out.kind = BodyRead::Failed;
        out.reason = ec.message();
        must_close = true;
        co_return out;
      }
    }
    parser.body_limit(body_limit);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    while (!ec && !parser.is_done()) {
      stream.expires_at(start + kBodyGrace + std::chrono::microseconds(received * 1'000'000 / kMinBodyRate));
      received += co_await http::async_read_some(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    }
    if (ec == http::error::body_limit) {
      out.kind = BodyRead::TooLarge;
      must_close = true;
    } else if (ec) {
      out.kind = BodyRead::Failed;
      out.reason = ec.message();
      must_close = true;
    } else if (!complete()) {
      out.kind = BodyRead::Failed;
      out.reason = "connection closed for another one";
      must_close = true;
    } else {
      out.text = std::move(parser.get().body());
    }
    co_return out;
  }
};

template <class Parser>
bool Exchange<Parser>::complete() {
  return !slot || slot->owner->enter(*slot, Phase::Answering, proven);
}

// Whether a failed read of a request head only means the peer is gone or idle: the connection
// is closed without an answer.
bool peer_left(const beast::error_code& ec);

// Half-closes and reads what the client still sends (an unread body), so the answer is not lost
// to a reset; bounded by `max_bytes` and kLingerTimeout.
Task<void> linger_close(beast::tcp_stream& stream, std::size_t max_bytes);

// What a server brings to the request loop. `Parser` is made from the connection's buffer for
// each request. Answers are handed over by reference (g++ 12 destroys twice a by-value argument
// that lives across a suspension, see platform/runtime.hpp).
template <class Parser, class Answer>
struct Rules {
  std::uint64_t body_limit = 0;
  std::size_t linger_bytes = 0;
  // The answer to one request (its body read through the exchange when needed).
  std::function<Task<Answer>(Exchange<Parser>&)> handle;
  // Sends an answer (which it may move from); `ec` is set when that failed.
  std::function<Task<void>(beast::tcp_stream&, Answer&, bool head, unsigned version, bool keep, beast::error_code& ec)>
      write;
  // A plain-text answer for a head that cannot be read.
  std::function<Answer(unsigned status, std::string text)> plain;
  // Whether a request head carries the server's credential; none: no request does. A request
  // without it keeps its connection only as long as no one else needs the place, and a body
  // it did not have read is not waited for: the connection closes after the answer.
  std::function<bool(const Parser&)> proves;
  // Whether an answer ends the connection; none: no answer does.
  std::function<bool(const Answer&)> closes;
  // The connection's place in its server's registry; none: not counted.
  Slot* slot = nullptr;
};

// Serves the requests of one connection in turn until either side ends it.
template <class Parser, class Answer>
Task<void> serve_connection(tcp::socket& sock, const Rules<Parser, Answer>& rules) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  Slot* slot = rules.slot && rules.slot->owner ? rules.slot : nullptr;
  if (slot) {
    if (slot->evicted) {
      stream.close();
      co_return;
    }
    slot->close = [&stream] {
      beast::error_code ignored;
      stream.socket().close(ignored);
    };
  }
  struct Unhook {
    Slot* s;
    ~Unhook() {
      if (s) s->close = nullptr;
    }
  } unhook{slot};
  for (bool first = true;; first = false) {
    Parser parser(buffer);
    parser.header_limit(kHeaderLimit);
    // The body is capped when it is read. (Beast 1.74 compares a length with an empty limit as
    // "exceeded", so the open limit is the largest number, not none.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    stream.expires_after(first ? std::chrono::steady_clock::duration(kHeadTimeout)
                               : std::chrono::steady_clock::duration(kIdleTimeout));
    co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec && peer_left(ec)) {
      stream.close();
      co_return;
    }
    const bool proven = !ec && rules.proves && rules.proves(parser);
    // A request whose whole body came with its head is read in full.
    const bool whole = !ec && (parser.is_done() || (parser.content_length() && buffer.size() >= *parser.content_length()));
    const Phase phase = ec ? Phase::Closing : whole ? Phase::Answering : Phase::Busy;
    if (slot && !slot->owner->enter(*slot, phase, proven)) {
      stream.close();
      co_return;
    }
    if (ec) {
      Answer bad = ec == http::error::header_limit ? rules.plain(431, "Request Header Fields Too Large")
                                                   : rules.plain(400, "Bad Request: " + ec.message());
      beast::error_code wec;
      co_await rules.write(stream, bad, false, 11, false, wec);
      co_await linger_close(stream, rules.linger_bytes);
      co_return;
    }
    const auto& req = parser.get();
    Exchange<Parser> ex{stream, buffer, parser, rules.body_limit, proven};
    ex.slot = slot;
    if (auto e = req.find(http::field::expect); e != req.end()) {
      ex.expects_continue = beast::iequals(e->value(), "100-continue");
    }
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool client_keep = req.keep_alive();
    Answer res = co_await rules.handle(ex);
    // An answer made without the rest of the body is written before the place can go.
    if (!ex.complete()) {
      stream.close();
      co_return;
    }
    bool keep = client_keep && !ex.must_close && !(rules.closes && rules.closes(res));
    if (keep && !parser.is_done()) {
      // A body nobody read: read it away (within the cap) to keep the connection, unless the
      // request was not credited or the client still waits for "100 Continue" and may never
      // send it.
      if (!proven || (ex.expects_continue && !ex.sent_continue)) {
        keep = false;
      } else {
        BodyRead drained = co_await ex.read_body();
        if (drained.kind != BodyRead::Ok) keep = false;
      }
    }
    co_await rules.write(stream, res, head, version, keep, ec);
    if (ec) {
      stream.close();
      co_return;
    }
    if (!keep) {
      if (slot && !slot->owner->enter(*slot, Phase::Closing, proven)) {
        stream.close();
        co_return;
      }
      co_await linger_close(stream, rules.linger_bytes);
      co_return;
    }
    if (slot && !slot->owner->enter(*slot, Phase::Head, proven)) {
      stream.close();
      co_return;
    }
  }
}

// How accepted connections are served: `serve` takes over the socket (and its place in
// `registry`, which it hands to the request loop through its rules); an exception that ends a
// connection is logged to `logger` after `log_prefix`.
struct Acceptance {
  std::function<Task<void>(tcp::socket&, Slot&)> serve;
  std::string logger;
  std::string log_prefix;
  std::shared_ptr<Registry> registry;
};

// Accepts connections until the acceptor is closed, each served on a strand of its own. A
// shortage of descriptors or memory, or a connection that vanished before it was taken, only
// pauses accepting. Answers the error that stopped it, or none when the acceptor was closed.
// Both arguments must outlive the call (name them; no temporaries, see above). The acceptor is
// used only on `serial`, a strand: whoever closes it posts the close to that strand, since an
// acceptor closed on one thread while another starts an accept on it is a data race.
Task<beast::error_code> accept_connections(tcp::acceptor& acceptor, const Acceptance& how,
                                           const net::any_io_executor& serial);

}  // namespace tolvane::api::connection
