#include "api/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "util/applog.hpp"
#include "platform/process.hpp"

namespace tolvane::api::connection {

bool peer_left(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

std::shared_ptr<Slot> Registry::admit(const std::string& peer, net::any_io_executor ex,
                                      std::chrono::steady_clock::time_point now) {
  std::shared_ptr<Slot> victim;
  // The connection idle longest, when that is kEvictAfter or more (a client that just
  // connected is sending its head).
  auto oldest_idle = [&](bool same_peer) -> std::shared_ptr<Slot> {
    std::shared_ptr<Slot> best;
    for (const auto& s : slots_) {
      if (!s->counted || !s->idle || (same_peer && s->peer != peer) || now - s->idle_since < kEvictAfter) continue;
      if (!best || s->idle_since < best->idle_since) best = s;
    }
    return best;
  };
  auto slot = std::make_shared<Slot>();
  slot->owner = this;
  slot->peer = peer;
  slot->executor = ex;
  {
    std::lock_guard l(mu_);
    if (per_peer_[peer] >= max_per_peer_) {
      victim = oldest_idle(true);
    } else if (total_ >= max_total_) {
      victim = oldest_idle(false);
    }
    const bool full = per_peer_[peer] >= max_per_peer_ || total_ >= max_total_;
    if (full && !victim) {
      if (per_peer_[peer] == 0) per_peer_.erase(peer);
      return nullptr;
    }
    if (victim) uncount(*victim);
    ++per_peer_[peer];
    ++total_;
    slots_.push_back(slot);
  }
  if (victim) {
    net::post(victim->executor, [victim] {
      victim->evicted = true;
      if (victim->close) victim->close();
    });
  }
  return slot;
}

void Registry::uncount(Slot& slot) {
  if (!slot.counted) return;
  slot.counted = false;
  --total_;
  if (auto it = per_peer_.find(slot.peer); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

bool Registry::set_idle(Slot& slot, bool idle) {
  std::lock_guard l(mu_);
  slot.idle = idle;
  if (idle) slot.idle_since = std::chrono::steady_clock::now();
  return slot.counted;
}

void Registry::leave(const std::shared_ptr<Slot>& slot) {
  std::lock_guard l(mu_);
  uncount(*slot);
  slots_.remove(slot);
}

std::size_t Registry::open() const {
  std::lock_guard l(mu_);
  return total_;
}

}  // namespace tolvane::api::connection

namespace tolvane::api {

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace tolvane::api

namespace tolvane::api::connection {

Task<void> linger_close(beast::tcp_stream& stream, std::size_t max_bytes) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTimeout);
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (!ec && total < max_bytes) {
    total += co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
  }
  stream.close();
}

Task<beast::error_code> accept_connections(tcp::acceptor& acceptor, const Acceptance& how) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()),
                                                      net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return beast::error_code{};
    if (ec) {
      if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory || ec.value() == ENFILE) {
        net::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      co_return ec;
    }
    platform::set_close_on_exec(sock.native_handle());
    auto ex = sock.get_executor();
    std::shared_ptr<Slot> slot;
    if (how.registry) {
      beast::error_code pe;
      const auto remote = sock.remote_endpoint(pe);
      const std::string peer = pe ? std::string() : remote.address().to_string();
      // No place yet: wait for one (a burst of requests ends soon; an idle connection becomes
      // one to drop) while the next connections stay in the listen queue, costing nothing here.
      const auto until = std::chrono::steady_clock::now() + kAdmitWait;
      while (!(slot = how.registry->admit(peer, ex)) && std::chrono::steady_clock::now() < until &&
             acceptor.is_open()) {
        net::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(20));
        co_await t.async_wait(net::redirect_error(net::use_awaitable, pe));
      }
      if (!slot) {
        sock.close(pe);
        continue;
      }
    } else {
      slot = std::make_shared<Slot>();
    }
    net::co_spawn(
        ex,
        [how, slot, s = std::move(sock)]() mutable -> Task<void> {
          try {
            co_await how.serve(s, *slot);
          } catch (const std::exception& e) {
            util::applog::logger(how.logger)->warn("{}connection ended: {}", how.log_prefix, e.what());
          }
          slot->close = nullptr;
          if (how.registry) how.registry->leave(slot);
        },
        net::detached);
  }
}

}  // namespace tolvane::api::connection
