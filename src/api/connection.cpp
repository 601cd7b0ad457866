/*
 * Accepts connections for a server and bounds how many stay open. accept_loop takes each socket,
 * gives it a strand and asks the Registry for a slot; the coroutine started on that strand waits
 * for a place if need be, serves the connection and gives the slot back. When the server is full,
 * admit takes the place of the slot picked by victim and has that connection closed on its own
 * strand. Counts, list and phases are guarded by the registry's mutex, which is not held while a
 * socket is closed or awaited.
 */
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

// Errors outside this list, such as a malformed or oversized head, make serve_connection answer
// 400 or 431 instead.
bool peer_left(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

// Reads the counts and slots without locking, so the caller must hold mu_, as admit does. Returns
// null when no place may be taken.
std::shared_ptr<Slot> Registry::victim(const std::string& peer, bool same_peer, Clock::time_point now) const {
  const auto own = per_peer_.find(peer);
  const std::size_t mine = own == per_peer_.end() ? 0 : own->second;
  // Lower ranks go first: not credited and lingering, not credited, credited and lingering (its
  // answer is out), credited and idle; -1: never. A connection waiting for a head is left its
  // first kEvictAfter to send it, unless its address holds more places than the newcomer's will;
  // a request read in full is left kEvictAfter to be answered.
  auto rank = [&](const Slot& s, std::size_t held) -> int {
    const bool young = now - s.since < kEvictAfter;
    const bool fresh = s.phase == Phase::Head && young;
    if (!s.proven) {
      if (s.phase == Phase::Closing) return 0;
      if (s.phase == Phase::Answering) return young ? -1 : 1;
      // For a newcomer whose address holds none, an address with two or more places loses its
      // grace for heads (2 > 0 + 1), while one with a single place keeps it.
      return !fresh || (!same_peer && held > mine + 1) ? 1 : -1;
    }
    if (s.phase == Phase::Closing) return 2;
    return s.phase == Phase::Head && !fresh ? 3 : -1;
  };
  std::shared_ptr<Slot> best;
  std::size_t best_held = 0;
  int best_rank = 0;
  for (const auto& s : slots_) {
    if (!s->counted || (same_peer && s->peer != peer)) continue;
    // Beyond the total, the address that holds the most gives up one of its places; never one
    // that holds fewer than the newcomer's.
    const std::size_t held = per_peer_.at(s->peer);
    if (!same_peer && held < mine) continue;
    const int r = rank(*s, held);
    if (r < 0) continue;
    // Weight comes before rank: with A holding 5 places and B 3, a slot of A that may go is chosen
    // even if B has one of lower rank. Within one address the weight is 0 throughout, leaving rank
    // and then age to decide.
    const std::size_t weight = same_peer ? 0 : held;
    const bool better = !best || weight > best_held ||
                        (weight == best_held && (r < best_rank || (r == best_rank && s->since < best->since)));
    if (better) {
      best = s;
      best_held = weight;
      best_rank = r;
    }
  }
  return best;
}

std::shared_ptr<Slot> Registry::admit(const std::string& peer, net::any_io_executor ex, Clock::time_point now) {
  auto slot = std::make_shared<Slot>();
  slot->owner = this;
  slot->peer = peer;
  slot->executor = ex;
  slot->since = now;
  std::shared_ptr<Slot> out;
  {
    std::lock_guard l(mu_);
    const auto it = per_peer_.find(peer);
    const std::size_t held = it == per_peer_.end() ? 0 : it->second;
    // The address's own bound is tested first, so a newcomer at that bound can only displace a
    // connection of its own address, even when the total is full too.
    if (held >= max_per_peer_) {
      out = victim(peer, true, now);
    } else if (total_ >= max_total_) {
      out = victim(peer, false, now);
    }
    const bool full = held >= max_per_peer_ || total_ >= max_total_;
    if (full && !out) return nullptr;
    // The victim stops counting now, though its socket closes a little later. It stays in slots_
    // until its own leave, and victim skips it there as uncounted.
    if (out) uncount(*out);
    ++per_peer_[peer];
    ++total_;
    slots_.push_back(slot);
  }
  if (out) {
    // `evicted` and `close` belong to the victim's strand, so they are touched there. The captured
    // pointer keeps the slot alive until then. If serving has not begun, `close` is empty and the
    // flag makes serve_connection stop at its start.
    net::post(out->executor, [out] {
      out->evicted = true;
      if (out->close) out->close();
    });
  }
  return slot;
}

void Registry::uncount(Slot& slot) {
  // An evicted slot comes here twice, from admit and from leave; the flag keeps the counts from
  // dropping twice.
  if (!slot.counted) return;
  slot.counted = false;
  --total_;
  if (auto it = per_peer_.find(slot.peer); it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
}

bool Registry::enter(Slot& slot, Phase phase, bool proven, Clock::time_point now) {
  std::lock_guard l(mu_);
  slot.phase = phase;
  slot.proven = proven;
  slot.since = now;
  // Every change of phase restarts the clock for kEvictAfter. The result is how a connection
  // learns between its steps that its place has gone.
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

bool Registry::queue() {
  std::lock_guard l(mu_);
  if (waiting_ >= max_total_) return false;
  ++waiting_;
  return true;
}

void Registry::unqueue() {
  std::lock_guard l(mu_);
  --waiting_;
}

}  // namespace tolvane::api::connection

namespace tolvane::api {

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  // A process may raise its soft limit up to the hard one without special rights.
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);  // unraised, connections over the old limit are refused as before
}

}  // namespace tolvane::api

namespace tolvane::api::connection {

Task<void> linger_close(beast::tcp_stream& stream, std::size_t max_bytes) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once, before the loop, so the deadline covers all the reads together and a slow sender
  // cannot extend it.
  stream.expires_after(kLingerTimeout);
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (!ec && total < max_bytes) {
    total += co_await stream.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
  }
  stream.close();
}

namespace {

Task<beast::error_code> accept_loop(tcp::acceptor& acceptor, const Acceptance& how) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(net::make_strand(acceptor.get_executor()),
                                                      net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return beast::error_code{};
    if (ec) {
      // The same shortage would probably fail the next accept at once, so a 50 ms pause keeps the
      // loop from spinning. ENFILE, the system-wide limit, is compared by its raw value.
      if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory || ec.value() == ENFILE) {
        net::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      co_return ec;
    }
    // Child processes started later would otherwise inherit the socket and could keep the
    // connection open after it is closed here.
    platform::set_close_on_exec(sock.native_handle());
    auto ex = sock.get_executor();
    std::shared_ptr<Slot> slot;
    std::string peer;
    if (how.registry) {
      beast::error_code pe;
      const auto remote = sock.remote_endpoint(pe);
      // If the address cannot be read, `peer` stays empty, and all such connections are counted as
      // one address.
      if (!pe) peer = remote.address().to_string();
      // No place now: the connection waits for one on its own strand, or, when too many wait
      // already, is closed at once. Accepting never waits for anyone.
      if (!(slot = how.registry->admit(peer, ex)) && !how.registry->queue()) {
        sock.close(pe);
        continue;
      }
    } else {
      // This slot has no owner, which serve_connection takes as not counted.
      slot = std::make_shared<Slot>();
    }
    // The closure holds copies of `how` and `slot`, so a running connection does not depend on the
    // accept loop or its arguments, and the registry lives as long as it is needed.
    net::co_spawn(
        ex,
        [how, slot, peer, ex, s = std::move(sock)]() mutable -> Task<void> {
          if (!slot) {
            const auto until = Registry::Clock::now() + kAdmitWait;
            net::steady_timer t(ex);
            beast::error_code te;
            // Tries again every 20 ms until kAdmitWait has passed, about 250 times at most.
            while (!(slot = how.registry->admit(peer, ex)) && Registry::Clock::now() < until && s.is_open()) {
              t.expires_after(std::chrono::milliseconds(20));
              co_await t.async_wait(net::redirect_error(net::use_awaitable, te));
            }
            // Gives back the turn taken by queue in the accept loop, whether or not a place was
            // found.
            how.registry->unqueue();
            if (!slot) {
              s.close(te);
              co_return;
            }
          }
          try {
            co_await how.serve(s, *slot);
          } catch (const std::exception& e) {
            util::applog::logger(how.logger)->warn("{}connection ended: {}", how.log_prefix, e.what());
          }
          // A close posted by admit may still run after this; it then finds no function to call.
          slot->close = nullptr;
          if (how.registry) how.registry->leave(slot);
        },
        net::detached);
  }
}

}  // namespace

Task<beast::error_code> accept_connections(tcp::acceptor& acceptor, const Acceptance& how,
                                           const net::any_io_executor& serial) {
  co_return co_await net::co_spawn(serial, accept_loop(acceptor, how), net::use_awaitable);
}

}  // namespace tolvane::api::connection
