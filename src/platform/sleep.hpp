// Waiting inside a task of the shared runtime without holding a thread.
#pragma once

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime.hpp"

namespace tolvane::platform::runtime {

// Resumes the calling task after `duration` on its own executor.
inline Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tolvane::platform::runtime
