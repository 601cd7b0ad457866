#include "api/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <exception>
#include <vector>

#include "applog.hpp"
#include "platform/process.hpp"

namespace tolvane::api::connection {

bool peer_left(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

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
    net::co_spawn(
        ex,
        [how, s = std::move(sock)]() mutable -> Task<void> {
          try {
            co_await how.serve(s);
          } catch (const std::exception& e) {
            applog::logger(how.logger)->warn("{}connection ended: {}", how.log_prefix, e.what());
          }
        },
        net::detached);
  }
}

}  // namespace tolvane::api::connection
