// The shared asynchronous runtime: worker threads that run every command task and background
// task, and a separate blocking pool for long synchronous work (model inference, ffmpeg and
// ffprobe runs, transcription, file walks) so such work never starves the task workers.
//
//   runtime::spawn([] { ... });                                   // plain task
//   runtime::spawn_task([]() -> runtime::Task<void> { ... });      // coroutine task, detached
//   auto v = co_await runtime::blocking([] { return heavy(); });   // inside a coroutine task
//   auto other = runtime::start(make_other());                     // runs beside this task
//   ...; auto w = co_await other.wait();
#pragma once

#include <utility>  // before asio: its awaitable header uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane::platform::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

// One pool of named threads running an io_context until stopped.
class Pool {
 public:
  Pool(std::string thread_name, std::size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }
  // Ends the threads after the handlers that are running return; queued work is dropped.
  void stop();

 private:
  boost::asio::io_context ctx_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads);

  boost::asio::any_io_executor executor() { return workers_.executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.executor(); }
  void stop();

 private:
  Pool workers_;
  Pool blocking_;
};

// The process-wide runtime, started on first use: one worker per core (at least 2) and a
// blocking pool of twice as many threads, since its work mostly waits on child processes.
Runtime& shared();

// Where an exception that escapes a detached task is reported (the panic hook installs its
// logger); without one it is dropped.
void set_task_exception_reporter(std::function<void(std::exception_ptr)> reporter);
void report_task_exception(std::exception_ptr e);

namespace detail {
// `fn` with its exceptions sent to the reporter, so none ends a pool thread.
inline std::function<void()> guarded(std::function<void()> fn) {
  return [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      report_task_exception(std::current_exception());
    }
  };
}
}  // namespace detail

// Runs `fn` on a worker thread; detached.
inline void spawn(std::function<void()> fn) { boost::asio::post(shared().executor(), detail::guarded(std::move(fn))); }

// Runs `fn` on the blocking pool; detached.
inline void spawn_blocking(std::function<void()> fn) {
  boost::asio::post(shared().blocking_executor(), detail::guarded(std::move(fn)));
}

// Starts a coroutine task on the workers and lets it run to its end; nobody waits for it.
// `make_task` is called on a worker thread and returns the Task. An exception that escapes
// the task goes to the task exception reporter.
template <class F>
void spawn_task(F make_task) {
  boost::asio::co_spawn(shared().executor(), std::move(make_task), [](std::exception_ptr e, auto&&...) {
    if (e) report_task_exception(e);
  });
}

namespace detail {
// Coroutines that own the callable through a shared pointer parameter.
template <class F>
Task<void> run_void(std::shared_ptr<F> fn) {
  (*fn)();
  co_return;
}
template <class F, class R>
Task<std::optional<R>> run_value(std::shared_ptr<F> fn) {
  co_return std::optional<R>((*fn)());
}
}  // namespace detail

// Inside a task: runs `fn` on the blocking pool and resumes the task with its result.
//
// g++ 12 destroys twice a temporary with a non-trivial destructor that lives across a
// suspension inside a co_await expression. Pass lambdas that capture only references, or name
// the callable first: `auto work = [list] { ... }; co_await blocking(work);`.
template <class F>
Task<std::invoke_result_t<std::decay_t<F>&>> blocking(F&& fn) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto shared_fn = std::make_shared<Fn>(std::forward<F>(fn));
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(shared().blocking_executor(), detail::run_void<Fn>(shared_fn),
                                   boost::asio::use_awaitable);
  } else {
    // Through an optional: the hand-over needs a default-constructible value.
    auto out = co_await boost::asio::co_spawn(shared().blocking_executor(), detail::run_value<Fn, R>(shared_fn),
                                              boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

namespace detail {
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

// A task started on the workers whose end is awaited later, so that two halves of one piece
// of work run side by side. Nobody has to wait: an unawaited task still runs to its end.
template <class T>
class Started {
 public:
  // Resumes with the task's value once it has ended, without holding a thread meanwhile;
  // rethrows what escaped the task. At most once.
  Task<T> wait() {
    // Named, not a temporary of the co_await expression (see `blocking`).
    auto initiation = [st = state_.get()](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::unique_lock lock(st->m);
      if (!st->done) {
        st->resume = [h] { boost::asio::post(std::move(*h)); };
        return;
      }
      lock.unlock();
      boost::asio::post(std::move(*h));
    };
    const auto st = state_;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                        boost::asio::use_awaitable);
    if (st->error) std::rethrow_exception(st->error);
    T value = std::move(*st->value);
    co_return value;
  }

 private:
  struct State {
    std::mutex m;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::function<void()> resume;  // the waiter, when it came first
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

  template <class U>
  friend Started<U> start(Task<U> task);
};

// Runs `fn` at once on a thread outside both pools, for work that may wait on pool work or on
// locks that pool work holds. A thread left idle by an earlier call is taken when there is one,
// else a new one starts; threads idle for a while end. The future holds what `fn` threw.
std::future<void> run_on_side_thread(std::function<void()> fn);

template <class T>
Started<T> start(Task<T> task) {
  Started<T> started;
  boost::asio::co_spawn(shared().executor(), detail::as_optional<T>(std::move(task)),
                        [st = started.state_](std::exception_ptr e, std::optional<T> value) {
                          std::function<void()> resume;
                          {
                            std::lock_guard lock(st->m);
                            st->done = true;
                            st->error = e;
                            st->value = std::move(value);
                            resume = std::move(st->resume);
                          }
                          if (resume) resume();
                        });
  return started;
}

}  // namespace tolvane::platform::runtime
