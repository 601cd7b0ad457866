#include "share/send_file.hpp"

#include <sys/sendfile.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "api/connection.hpp"
#include "share/files.hpp"
#include "share/server.hpp"

namespace tolvane::share {
namespace net = boost::asio;
using tcp = net::ip::tcp;

platform::runtime::Task<bool> send_file_bytes(tcp::socket& sock, int fd, std::uint64_t offset, std::uint64_t length,
                                              std::uint64_t generation) {
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return false;
  net::steady_timer timer(sock.get_executor());
  auto off = static_cast<off_t>(offset);
  std::uint64_t left = length;
  while (left > 0) {
    // Sharing was switched off or restarted: the download ends here.
    if (share_generation().load() != generation) co_return false;
    const auto n = ::sendfile(sock.native_handle(), fd, &off, static_cast<std::size_t>(std::min(left, kChunkBytes)));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) co_return false;  // the file got shorter
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // Waits in short slices, so that a stop is seen while the client reads slowly. A slice's
    // timer can fire in the same turn as the socket turns writable; its handler then runs after
    // the wait, maybe after this send has finished or during a later wait on the socket. So it
    // keeps its state apart and acts only while the wait it was set for still runs (the handler
    // and this coroutine run on the socket's executor, one at a time).
    struct Slice {
      bool waiting = true;
      bool expired = false;
    };
    bool writable = false;
    for (auto waited = std::chrono::milliseconds(0); !writable && waited < api::connection::kWriteTimeout;
         waited += kSendStopCheck) {
      if (share_generation().load() != generation) co_return false;
      auto slice = std::make_shared<Slice>();
      timer.expires_after(kSendStopCheck);
      timer.async_wait([slice, &sock](const boost::system::error_code& e) {
        if (e || !slice->waiting) return;
        slice->expired = true;
        boost::system::error_code ignored;
        sock.cancel(ignored);
      });
      co_await sock.async_wait(tcp::socket::wait_write, net::redirect_error(net::use_awaitable, ec));
      slice->waiting = false;
      timer.cancel();
      if (!slice->expired && ec) co_return false;
      writable = !slice->expired;
    }
    if (!writable) co_return false;
  }
  co_return true;
}

}  // namespace tolvane::share
