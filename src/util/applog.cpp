#include "util/applog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/log_targets.hpp"

namespace tolvane::util::applog {
namespace {

struct Registry {
  // Guards the sinks and the loggers; held only for lookups and copies, never while writing.
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  bool initialised = false;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  // The flusher thread (under `mu`), stopped and joined when the process that started it exits.
  std::thread flusher;
  pid_t flusher_pid = 0;
  std::mutex flusher_mu;
  std::condition_variable flusher_wake;
  bool flusher_stopping = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may still log while the process exits
  return *r;
}

void run_flusher() {
  pthread_setname_np(pthread_self(), "tolvane-log");
  Registry& r = registry();
  std::unique_lock lock(r.flusher_mu);
  while (!r.flusher_wake.wait_for(lock, kFlushInterval, [&] { return r.flusher_stopping; })) {
    lock.unlock();
    flush();
    lock.lock();
  }
}

// Runs at exit before the statics made before init() (the console's lock among them) are
// destroyed, so the flusher never runs while they go.
void stop_flusher() {
  Registry& r = registry();
  std::thread flusher;
  {
    std::lock_guard lock(r.mu);
    // A forked child has no flusher of its own: the copied handle is its parent's thread.
    if (r.flusher_pid == ::getpid()) flusher = std::move(r.flusher);
  }
  {
    std::lock_guard lock(r.flusher_mu);
    r.flusher_stopping = true;
  }
  r.flusher_wake.notify_all();
  if (flusher.joinable()) flusher.join();
  flush();
}

}  // namespace

spdlog::level::level_enum level_for_target(std::string_view target) {
  const bool own = target == "tolvane_lib" || target.starts_with("tolvane_lib::") || target == log_target::kFrontend ||
                   target == "tolvane" || target.starts_with("tolvane::");
  return own ? spdlog::level::info : spdlog::level::warn;
}

void init(const std::filesystem::path& log_folder, bool to_stdout) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.initialised) return;
  r.initialised = true;
  if (to_stdout) r.sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  try {
    std::filesystem::create_directories(log_folder);
    r.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_folder / kLogFileName).string(), kMaxFileBytes, kFilesKept - 1));
  } catch (const std::exception&) {
    // No log file: keep logging to standard output.
  }
  for (auto& sink : r.sinks) sink->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%l] %v");
  for (auto& [name, lg] : r.loggers) lg->sinks() = r.sinks;
  // Warnings flush at once; everything else reaches the file within a second.
  r.flusher = std::thread(run_flusher);
  r.flusher_pid = ::getpid();
  std::atexit(stop_flusher);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  lg->set_level(level_for_target(target));
  lg->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), lg);
  return lg;
}

void flush() {
  Registry& r = registry();
  std::vector<std::shared_ptr<spdlog::logger>> all;
  {
    std::lock_guard lock(r.mu);
    all.reserve(r.loggers.size());
    for (auto& [name, lg] : r.loggers) all.push_back(lg);
  }
  // Each sink takes its own lock to write; a slow disk holds up no other log call.
  for (auto& lg : all) lg->flush();
}

}  // namespace tolvane::util::applog
