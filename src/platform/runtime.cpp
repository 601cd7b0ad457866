#include "platform/runtime.hpp"

#include <pthread.h>

#include <algorithm>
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

}  // namespace tolvane::platform::runtime
