/*
 * Checks a coroutine mutex in two settings: on a single io_context thread, where a held lock must
 * leave the thread free and waiters must resume in arrival order, and on a pool of four threads,
 * where at most one coroutine may be inside. Both tests spawn detached coroutines that capture
 * locals by reference, so the run or join has to finish before the final checks read them.
 */
#include "util/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <vector>

namespace tolvane::util {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, WaitersSuspendWithoutBlockingTheirThreadAndGoInArrivalOrder) {
  asio::io_context io;  // one thread: a blocking wait would deadlock here
  AsyncMutex m;
  std::vector<int> order;
  bool other_work_ran_while_held = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    order.push_back(0);
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    // The three waiters are already queued when the timer fires; a size of 1 shows that none got
    // past lock().
    other_work_ran_while_held = order.size() == 1 && m.is_locked();
    order.push_back(1);
  }, asio::detached);
  for (int i = 2; i <= 4; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    }, asio::detached);
  }
  io.run();
  EXPECT_TRUE(other_work_ran_while_held);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  std::atomic<int> inside{0}, max_inside{0};
  int counter = 0;  // guarded by m
  for (int i = 0; i < 400; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      const int now = ++inside;
      int seen = max_inside.load();
      // A failed exchange reloads seen, so the loop ends once the stored maximum is at least now.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
      ++counter;
      --inside;
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(counter, 400);
  EXPECT_EQ(max_inside.load(), 1);
}

}  // namespace
}  // namespace tolvane::util
