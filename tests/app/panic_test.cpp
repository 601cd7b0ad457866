#include "app/panic.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <spdlog/sinks/ostream_sink.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/applog.hpp"

namespace tolvane::app {
namespace {

TEST(Panic, MessageAndThreadNames) {
  install_panic_hook();  // on the test's main thread
  EXPECT_EQ(current_thread_name(), "main");
  std::string named, unnamed;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "tolvane-worker");
    named = current_thread_name();
  }).join();
  std::thread([&] { unnamed = current_thread_name(); }).join();
  EXPECT_EQ(named, "tolvane-worker");
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(panic_message("main", "boom"), "panic in thread 'main': boom");
}

TEST(FrontendLog, CutsAtFourThousandCodePointsAndNeutralisesControls) {
  EXPECT_EQ(frontend_log_text(std::string(10000, 'a')), std::string(4000, 'a'));
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += "\xe2\x82\xac";  // €, three bytes each
  EXPECT_EQ(frontend_log_text(wide), wide.substr(0, 12000));
  EXPECT_EQ(frontend_log_text("a\nb\r\x1b[31mc\td\xc2\x85" "e"), "a b  [31mc\td e");
  EXPECT_EQ(frontend_log_text(""), "");
}

TEST(FrontendLog, LevelWords) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l|%v");
  auto lg = util::applog::logger("frontend");
  lg->sinks().push_back(sink);
  log_frontend("warn", "w");
  log_frontend("error", "");
  log_frontend("WARN", "x");
  log_frontend("debug", "y");
  lg->sinks().pop_back();
  EXPECT_EQ(out.str(), "warning|w\nerror|\ninfo|x\ninfo|y\n");
}

}  // namespace
}  // namespace tolvane::app

namespace tolvane::app {
namespace {

// A store to address 0, a real invalid access. The undefined-behaviour sanitizer would end the
// process at it with its own report before the fault happens, so it leaves this one alone.
// The pointer is read back from memory, so the compiler cannot see that it is null either.
__attribute__((noinline, no_sanitize("undefined"))) void store_to_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

// The record goes to the log before the process ends the usual way.
void crash_in_named_thread(bool segfault) {
  util::applog::logger("tolvane_lib::applog")->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
  install_panic_hook();
  std::thread([segfault] {
    pthread_setname_np(pthread_self(), "tolvane-worker");
    if (segfault) store_to_null();
    throw std::runtime_error("index out of range");
  }).join();
}

TEST(PanicDeathTest, UncaughtExceptionAndFatalSignalAreLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(crash_in_named_thread(false),
               "panic in thread 'tolvane-worker': uncaught exception: index out of range");
  EXPECT_DEATH(crash_in_named_thread(true), "panic in thread 'tolvane-worker': fatal signal SEGV");
}

// Another library's SIGSEGV handler, as the script engine installs one: every signal blocked
// while it runs, and a signal it does not claim handed to the handler it found.
struct sigaction g_found {};
void chaining_handler(int sig, siginfo_t* info, void* uc) {
  if (g_found.sa_flags & SA_SIGINFO) g_found.sa_sigaction(sig, info, uc);
  else if (g_found.sa_handler != SIG_DFL && g_found.sa_handler != SIG_IGN) g_found.sa_handler(sig);
}

void install_chaining_handler() {
  struct sigaction sa {};
  sa.sa_sigaction = chaining_handler;
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_found);
}

// A SIGSEGV sent from outside ends the process by that signal, after the panic line, whichever
// handler was installed first; a child that is still alive after a few seconds dies by SIGALRM
// instead and fails the expectation.
void segv_sent(bool ours_first) {
  util::applog::logger("tolvane_lib::applog")->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr));
  alarm(5);
  if (ours_first) {
    install_panic_hook();
    install_chaining_handler();
  } else {
    install_chaining_handler();
    install_panic_hook();
  }
  kill(getpid(), SIGSEGV);
  for (;;) pause();
}

TEST(PanicDeathTest, SentSegvEndsTheProcessWhicheverHandlerCameFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool ours_first : {true, false}) {
    SCOPED_TRACE(ours_first ? "panic hook first" : "other handler first");
    EXPECT_EXIT(segv_sent(ours_first), testing::KilledBySignal(SIGSEGV), "panic in thread 'main': fatal signal SEGV");
  }
}

}  // namespace
}  // namespace tolvane::app
