// A mutex for coroutines on Boost.Asio: a waiter suspends instead of blocking its thread, so
// a long holder (an indexing pass) never starves the runtime's threads. Waiters are served in
// arrival order; each resumes on its own executor.
#pragma once

#include <utility>  // before Asio 1.74, whose awaitable.hpp misses it

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace tolvane::util {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) m_->unlock();
      m_ = nullptr;
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the mutex is free, then holds it until the guard goes.
  boost::asio::awaitable<Guard> lock() {
    {
      std::lock_guard l(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          std::lock_guard l(mu_);
          if (!locked_) {  // freed between the check above and now
            locked_ = true;
            boost::asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back([h = std::make_shared<decltype(handler)>(std::move(handler)), ex]() mutable {
            boost::asio::post(ex, std::move(*h));
          });
        },
        boost::asio::use_awaitable);
    co_return Guard(this);  // ownership was handed over by unlock()
  }

  std::optional<Guard> try_lock() {
    std::lock_guard l(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard l(mu_);
    return locked_;
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard l(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // stays locked: ownership moves to the next waiter
  }

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace tolvane::util
