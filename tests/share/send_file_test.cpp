// A file part sent over a full socket, with the io thread held so that the socket turns
// writable in the same turn as the wait's stop-check timer fires.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before asio

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "helpers/loopback.hpp"
#include "helpers/temp_dir.hpp"
#include "share/send_file.hpp"
#include "share/server.hpp"
#include "util/files.hpp"

namespace tolvane::share {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Reads exactly `n` bytes from `fd`; what was read.
std::string read_exactly(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const auto got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// The slice's timer handler runs after the send it was set for has finished. It must touch
// nothing of the finished send (a heap-use-after-free under AddressSanitizer) and must not
// cancel the connection's next wait (a kept-alive connection dropped before its next request).
TEST(ShareSendFile, ATimerThatFiresAsTheSocketTurnsWritableLeavesTheNextWaitAlone) {
  test::TempDir dir;
  const std::string part(1000, 'p');
  ASSERT_TRUE(util::write_file(dir.path() / "part.bin", part).ok());
  const int file = ::open((dir.path() / "part.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);

  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const int client = test::connect_loopback(acceptor.local_endpoint().port());
  ASSERT_GE(client, 0);
  const int small = 4096;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  tcp::socket sock = acceptor.accept();
  sock.set_option(net::socket_base::send_buffer_size(small));

  // Fills the connection so that the send has to wait.
  sock.non_blocking(true);
  std::size_t filled = 0;
  const std::string junk(4096, 'j');
  for (;;) {
    boost::system::error_code ec;
    const auto n = sock.write_some(net::buffer(junk), ec);
    if (ec) break;
    filled += n;
  }
  ASSERT_GT(filled, 0u);

  std::promise<void> held, drained;
  std::thread reader([&] {
    held.get_future().wait();
    EXPECT_EQ(read_exactly(client, filled).size(), filled);
    drained.set_value();
    EXPECT_EQ(read_exactly(client, part.size()), part);
    EXPECT_EQ(::write(client, "x", 1), 1);  // the next request
  });

  bool sent = false;
  boost::system::error_code next_wait = net::error::would_block;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        // Runs once the send waits for the socket: holds the only thread past the wait's first
        // slice while the client empties the socket, so that both are ready in the next turn.
        net::post(io, [&] {
          const auto since = std::chrono::steady_clock::now();
          held.set_value();
          drained.get_future().wait();
          std::this_thread::sleep_until(since + kSendStopCheck + std::chrono::milliseconds(150));
        });
        sent = co_await send_file_bytes(sock, file, 0, part.size(), share_generation().load());
        co_await sock.async_wait(tcp::socket::wait_read, net::redirect_error(net::use_awaitable, next_wait));
      },
      net::detached);
  io.run();
  reader.join();
  ::close(client);
  ::close(file);

  EXPECT_TRUE(sent);
  EXPECT_FALSE(next_wait) << next_wait.message();
}

}  // namespace
}  // namespace tolvane::share
