// Collects what one log target writes while it is alive.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/applog.hpp"

namespace tolvane::test {

// Adds its own sink to the shared logger of the target on construction and takes that same sink
// out again in the destructor; the shared pointer held here keeps the logger alive until then. The
// ring buffer holds 256 messages, so after 300 writes the first 44 are gone from lines() and from
// every count.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(util::applog::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level message" lines, oldest first.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Counts lines, not occurrences, and the level name is part of the text searched.
  long count_containing(std::string_view text) const {
    auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace tolvane::test
