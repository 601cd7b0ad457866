// Logging: one file named after the product in the log folder (5 MiB per file, three files
// kept) plus standard output. The application's own targets ("tolvane_lib::…") and "frontend"
// log from Info, every other target from Warn.
//
// Threads: every function here may be called from any thread, also while the process exits
// (the loggers and their sinks are never destroyed). A thread of the module, "tolvane-log",
// flushes the sinks; it is stopped, and everything flushed once more, when the process exits
// through exit() or a return from main().
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

namespace tolvane::util::applog {

inline constexpr std::size_t kMaxFileBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kFilesKept = 3;
inline constexpr std::chrono::milliseconds kFlushInterval{1000};
// The log file in the log folder; rotated copies are "Tolvane.1" and "Tolvane.2".
inline constexpr const char* kLogFileName = "Tolvane";

// Sets up the sinks once (and the thread that flushes them every kFlushInterval); later calls do
// nothing. Without a usable log folder only standard output is written. `to_stdout` false is
// for tests.
void init(const std::filesystem::path& log_folder, bool to_stdout = true);

// The lowest level that a target logs at.
spdlog::level::level_enum level_for_target(std::string_view target);

// The logger of a target such as "tolvane_lib::scan", made on first use.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Writes everything buffered to the sinks. It writes outside the lock that logger() takes, so a
// slow disk holds up only the threads that write to it.
void flush();

}  // namespace tolvane::util::applog
