#include "platform/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tolvane::platform::runtime {

Pool::Pool(std::string thread_name, std::size_t threads)
    : guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          ctx_.get_executor())) {
  if (thread_name.size() > 15) thread_name.resize(15);  // the kernel's limit for thread names
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      ctx_.run();
    });
  }
}

Pool::~Pool() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Pool::stop() {
  guard_.reset();
  ctx_.stop();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_("tolvane-worker", workers), blocking_("tolvane-block", blocking_threads) {}

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
}

namespace {

std::mutex g_reporter_mu;
std::function<void(std::exception_ptr)>* g_reporter = nullptr;  // never freed: tasks outlive statics

}  // namespace

void set_task_exception_reporter(std::function<void(std::exception_ptr)> reporter) {
  std::lock_guard lock(g_reporter_mu);
  auto* next = new std::function<void(std::exception_ptr)>(std::move(reporter));
  std::swap(g_reporter, next);
  delete next;
}

void report_task_exception(std::exception_ptr e) {
  std::function<void(std::exception_ptr)> reporter;
  {
    std::lock_guard lock(g_reporter_mu);
    if (g_reporter) reporter = *g_reporter;
  }
  if (!reporter) return;
  try {
    reporter(e);
  } catch (...) {
    // A reporter that fails must not take the worker thread down.
  }
}

Runtime& shared() {
  // Never destroyed: tasks end with the process, and joining workers from a static destructor
  // could wait on a task that is blocked forever.
  static Runtime* rt = [] {
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    return new Runtime(cores, 2 * cores);
  }();
  return *rt;
}

namespace {

// Threads that take side work as it comes. Every job starts at once: when more jobs wait than
// threads are idle, a thread is added. Never destroyed, since its threads may still wait on it
// while the process exits.
class SideThreads {
 public:
  std::future<void> run(std::function<void()> fn) {
    std::packaged_task<void()> job(std::move(fn));
    auto done = job.get_future();
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_) {
      std::thread([this] { serve(); }).detach();
    } else {
      cv_.notify_one();
    }
    return done;
  }

 private:
  static constexpr auto kIdleLife = std::chrono::seconds(10);

  void serve() {
    pthread_setname_np(pthread_self(), "tolvane-side");
    std::unique_lock l(mu_);
    for (;;) {
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        l.unlock();
        job();  // a packaged task keeps what the work threw for its future
        l.lock();
      }
      ++idle_;
      const bool woken = cv_.wait_for(l, kIdleLife, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woken) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
  std::size_t idle_ = 0;  // threads waiting for a job
};

}  // namespace

std::future<void> run_on_side_thread(std::function<void()> fn) {
  static auto* threads = new SideThreads;
  return threads->run(std::move(fn));
}

}  // namespace tolvane::platform::runtime
