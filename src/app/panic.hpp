// Fatal failures and the interface's own log lines.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tolvane::app {

// Installs the terminate handler and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT). Each logs "panic in thread '<name>': <what happened>" at Error under
// "tolvane_lib::applog", then lets the previous handling run (the default report and end).
void install_panic_hook();

// "uncaught exception: <what>" (or "… of unknown type") for an exception that escaped.
std::string exception_text(std::exception_ptr e);

// Logs an exception that escaped a task as a panic line ("panic in thread '<name>': …"); the
// process and the thread go on.
void log_task_exception(std::exception_ptr e);

// The calling thread's name for the log: its own name, else "main" on the process's main
// thread and "unnamed" on any other.
std::string current_thread_name();

// The record text of a panic.
std::string panic_message(std::string_view thread_name, std::string_view what);

// The message as logged for the interface: at most 4,000 code points (never splitting a
// character), control characters other than tab replaced by a blank so that a message
// cannot forge log lines.
std::string frontend_log_text(std::string_view message);

// Writes one record under the target "frontend": "warn" → Warn, "error" → Error, anything
// else → Info.
void log_frontend(std::string_view level, std::string_view message);

}  // namespace tolvane::app
