// A misbehaving client for the servers' tests: from one loopback address it keeps a number of
// requests whose declared bodies never arrive (opening a new one whenever the server closes
// one) and opens bare connections at a steady rate, on a thread of its own until destroyed.
// And the well-behaved client that is to be answered meanwhile.
//
// Thousands of connections a second go through the machine's range of ports for outgoing
// connections, which every test running beside this one draws from too. So the flood's sockets
// take no port when bound to their address (the connect then picks one that is free for this
// server's address, as a plain connect and curl do), and the flood drops its connections with a
// reset: a port left waiting out a closed connection for a minute on each of them would use the
// whole range up, and with it any other test's next connection.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {

// Lets `fd` take a source address by bind without taking a port there: the connect picks the
// port (by the whole address pair, so the range is shared with other servers' clients).
inline void bind_address_only(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
}

// Closes `fd` with a reset, so that no port of the range waits out the connection afterwards.
inline void close_at_once(int fd) {
  const linger now{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

class Flood {
 public:
  struct Options {
    std::uint16_t port = 0;
    std::string from = "127.0.0.1";  // the flood's own loopback address
    std::string head;                // sent on each pending request: a head announcing a body
    int pending = 32;
    int bare_per_second = 2;
    std::size_t keep_bare = 16;  // the newest bare connections kept open by the flood itself
  };

  explicit Flood(Options o) : o_(std::move(o)), thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Pending requests opened so far, the first ones included.
  std::size_t opened() const { return opened_.load(); }

 private:
  int connect_from() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, o_.from.c_str(), &local.sin_addr);
    bind_address_only(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(o_.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  int open_pending() {
    const int fd = connect_from();
    if (fd >= 0) {
      (void)!::send(fd, o_.head.data(), o_.head.size(), MSG_NOSIGNAL);
      ++opened_;
    }
    return fd;
  }

  // Whether the server closed `fd` (what it sent before is read away).
  static bool closed(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  void run() {
    std::vector<int> pending;
    std::deque<int> bare;
    for (int i = 0; i < o_.pending; ++i) pending.push_back(open_pending());
    const auto every = std::chrono::microseconds(1'000'000 / std::max(o_.bare_per_second, 1));
    auto next_bare = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<pollfd> polls;
      for (int fd : pending) polls.push_back({fd, POLLIN, 0});
      for (int fd : bare) polls.push_back({fd, POLLIN, 0});
      ::poll(polls.data(), polls.size(), 5);
      for (int& fd : pending) {
        if (fd < 0 || closed(fd)) {
          if (fd >= 0) close_at_once(fd);
          fd = open_pending();
        }
      }
      for (auto it = bare.begin(); it != bare.end();) {
        if (closed(*it)) {
          close_at_once(*it);
          it = bare.erase(it);
        } else {
          ++it;
        }
      }
      while (o_.bare_per_second > 0 && std::chrono::steady_clock::now() >= next_bare) {
        next_bare += every;
        if (const int fd = connect_from(); fd >= 0) bare.push_back(fd);
        if (bare.size() > o_.keep_bare) {
          close_at_once(bare.front());
          bare.pop_front();
        }
      }
    }
    for (int fd : pending) {
      if (fd >= 0) close_at_once(fd);
    }
    for (int fd : bare) close_at_once(fd);
  }

  const Options o_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

// How many of `calls` GETs of `url` by a well-behaved client (from the loopback address `from`,
// with the header line `header`), one every 400 ms, were answered 200 within 8 s with a body
// that holds `expect`.
inline int answered_of(int calls, const std::string& url, const std::string& header, const std::string& from,
                       const std::string& expect) {
  auto collect = +[](char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  };
  int ok = 0;
  for (int i = 0; i < calls; ++i) {
    CURL* h = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, header.c_str());
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + from).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    if (rc == CURLE_OK && status == 200 && body.find(expect) != std::string::npos) ++ok;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  return ok;
}

}  // namespace tolvane::test
