#include "util/applog.hpp"

#include <pthread.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/log_targets.hpp"

namespace tolvane::util::applog {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  bool initialised = false;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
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
  // Warnings flush at once; everything else reaches the file within a second. The thread runs
  // until the process ends.
  std::thread([] {
    pthread_setname_np(pthread_self(), "tolvane-log");
    for (;;) {
      std::this_thread::sleep_for(kFlushInterval);
      flush();
    }
  }).detach();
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
  std::lock_guard lock(r.mu);
  for (auto& [name, lg] : r.loggers) lg->flush();
}

}  // namespace tolvane::util::applog
