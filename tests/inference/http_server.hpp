// A loopback HTTP/1.1 server for download tests: one thread on 127.0.0.1 with a port chosen by
// the system, answering every request through a handler. Replies can honour byte ranges, drop
// the connection half-way or stall until the server stops.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string range;  // the Range header, "" when absent
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool honour_range = true;
    // Sends this many body bytes (after any range), then closes (drop) or waits until the
    // server stops (stall). The Content-Length still announces the whole body.
    std::size_t stop_after = std::numeric_limits<std::size_t>::max();
    bool stall = false;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    {
      // Ends a read on a connection the client left open.
      std::lock_guard lock(mu_);
      boost::system::error_code ec;
      if (active_) active_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    // Wakes the blocking accept.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A handler serving `files` (target -> body) with ranges; anything else is 404.
  static Handler files(std::vector<std::pair<std::string, std::string>> files) {
    return [files = std::move(files)](const Request& r) {
      for (const auto& [target, body] : files) {
        if (r.target == target) return Reply{200, body};
      }
      return Reply{404, "not found"};
    };
  }

 private:
  void serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      if (ec) continue;
      {
        std::lock_guard lock(mu_);
        active_ = &socket;
      }
      serve_connection(socket);
      std::lock_guard lock(mu_);
      active_ = nullptr;
    }
  }

  void serve_connection(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      Request r{std::string(req.method_string()), std::string(req.target()),
                std::string(req[http::field::range])};
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        requests_.push_back(r);
      }
      if (!respond(socket, r, handler_(r))) return;
    }
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 206: return "Partial Content";
      case 404: return "Not Found";
      case 416: return "Range Not Satisfiable";
      case 503: return "Service Unavailable";
      default: return "Status";
    }
  }

  // Writes one response; false when the connection must close.
  bool respond(boost::asio::ip::tcp::socket& socket, const Request& r, Reply reply) {
    std::string body = reply.body;
    std::string extra;
    int status = reply.status;
    if (status == 200 && reply.honour_range && r.range.rfind("bytes=", 0) == 0) {
      const std::size_t from = std::stoull(r.range.substr(6));
      if (from >= body.size()) {
        status = 416;
        extra = "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n";
        body.clear();
      } else {
        status = 206;
        extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                std::to_string(body.size()) + "\r\n";
        body = body.substr(from);
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nAccept-Ranges: bytes\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    if (ec) return false;
    if (r.method == "HEAD") return true;
    const std::size_t send = std::min(body.size(), reply.stop_after);
    for (std::size_t at = 0; at < send && !ec; at += 16384) {
      boost::asio::write(socket, boost::asio::buffer(body.data() + at, std::min<std::size_t>(16384, send - at)), ec);
    }
    if (ec) return false;
    if (send == body.size()) return true;
    if (reply.stall) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_; });
    }
    return false;
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  boost::asio::ip::tcp::socket* active_ = nullptr;
  std::vector<Request> requests_;
};

}  // namespace tolvane::test
