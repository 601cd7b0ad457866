#include "app/panic.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "platform/runtime.hpp"

namespace tolvane::app {
namespace {

constexpr const char* kTarget = util::log_target::kApplog;

std::thread::id g_main_thread;
char g_process_name[16] = "";
std::terminate_handler g_previous_terminate = nullptr;
thread_local bool t_reported = false;

void log_panic(std::string_view what) {
  if (t_reported) return;
  t_reported = true;
  auto lg = util::applog::logger(kTarget);
  if (lg->level() != spdlog::level::off) {
    lg->error("{}", panic_message(current_thread_name(), what));
    util::applog::flush();
  }
}

void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (auto ep = std::current_exception()) what = exception_text(ep);
  log_panic(what);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Ends the process by the signal's default action. This may run inside another library's
// handler that called ours (the script engine installs one for SIGSEGV and chains to the one it
// found): there the signal is blocked and that library's handler is the installed one, so a
// plain raise() would only leave it pending and run the chain again when the handlers return,
// forever. The default action is set and the signal unblocked here instead.
[[noreturn]] void end_by_signal(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  // Not reached unless the default action was changed in between: end all the same.
  _exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // Best effort: the process is ending anyway.
  std::string what = std::string("fatal signal ") + sigabbrev_np(sig) + " (" + sigdescr_np(sig) + ")";
  if (sig == SIGSEGV || sig == SIGBUS) {
    char addr[32];
    snprintf(addr, sizeof addr, " at address %p", info ? info->si_addr : nullptr);
    what += addr;
  }
  log_panic(what);
  end_by_signal(sig);
}

}  // namespace

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("uncaught exception: ") + ex.what();
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}

void log_task_exception(std::exception_ptr e) {
  if (!e) return;
  auto lg = util::applog::logger(kTarget);
  lg->error("{}", panic_message(current_thread_name(), exception_text(e)));
  util::applog::flush();
}

std::string panic_message(std::string_view thread_name, std::string_view what) {
  return "panic in thread '" + std::string(thread_name) + "': " + std::string(what);
}

std::string current_thread_name() {
  if (std::this_thread::get_id() == g_main_thread) return "main";
  char name[16] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0' ||
      strcmp(name, g_process_name) == 0) {
    return "unnamed";  // a thread nobody named carries the process's name
  }
  return name;
}

void install_panic_hook() {
  g_main_thread = std::this_thread::get_id();
  pthread_getname_np(pthread_self(), g_process_name, sizeof g_process_name);
  g_previous_terminate = std::set_terminate(on_terminate);
  platform::runtime::set_task_exception_reporter(log_task_exception);
  // An alternate stack lets the main thread report a stack overflow too.
  static std::vector<char> alt(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

std::string frontend_log_text(std::string_view message) {
  std::string out;
  out.reserve(std::min<std::size_t>(message.size(), 16000));
  std::size_t points = 0;
  for (std::size_t i = 0; i < message.size() && points < 4000; ++points) {
    const auto c = static_cast<unsigned char>(message[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    const std::string_view ch = message.substr(i, len);
    i += ch.size();
    const bool c0 = len == 1 && (c < 0x20 || c == 0x7f) && c != '\t';
    // C1 controls U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    const bool c1 = len == 2 && c == 0xc2 && ch.size() == 2 && static_cast<unsigned char>(ch[1]) < 0xa0;
    out += (c0 || c1) ? std::string_view(" ") : ch;
  }
  return out;
}

void log_frontend(std::string_view level, std::string_view message) {
  const std::string text = frontend_log_text(message);
  auto lg = util::applog::logger(util::log_target::kFrontend);
  const auto lvl = level == "warn" ? spdlog::level::warn : level == "error" ? spdlog::level::err : spdlog::level::info;
  lg->log(lvl, "{}", text);
}

}  // namespace tolvane::app
