#include "platform/process.hpp"

#include <sys/resource.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "helpers/process_state.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/sanitizer.hpp"

namespace tolvane::platform {
namespace {

const std::string kChatter = std::string(TOLVANE_TEST_HELPERS) + "/tolvane_test_chatter";

TEST(RunProcess, MegabytesOnBothStreamsDoNotBlockAndExitCodeIsKept) {
  auto r = run_process({.argv = {kChatter, "4", "3"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 4u << 20);
  EXPECT_EQ(r->err.size(), 4u << 20);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(RunProcess, PipesLargeStdinWhileReadingOutput) {
  const std::string input(3 << 20, 'i');
  auto r = run_process({.argv = {kChatter, "1", "0", "echo"}, .stdin_data = input});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), input.size() + (1u << 20));
  EXPECT_TRUE(r->success());
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  test::TempDir dir;
  const std::string tricky = "-n; touch " + (dir.path() / "pwned").string() + " $(id) `id` 'q' \"d\"";
  auto r = run_process({.argv = {"/bin/echo", "--", tricky}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "-- " + tricky + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(RunProcess, ChildrenGetOnlyStandardDescriptors) {
  // Descriptors a library opened without close-on-exec (a socket, a log file): one plain, one
  // high-numbered one, one a listening socket.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  const int high = ::dup2(plain, 200);
  ASSERT_EQ(high, 200);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  auto r = run_process({.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The shell's descriptors (ls lists them from its own process): standard ones only.
  std::vector<int> seen;
  std::istringstream in(r->out);
  for (int fd; in >> fd;) seen.push_back(fd);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2})) << r->out;

  // close_on_exec_all marks what is open.
  close_on_exec_all();
  for (int fd : {plain, high, sock}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ::close(plain);
  ::close(high);
  ::close(sock);
}

TEST(RunProcess, EnvironmentWorkingFolderAndPathLookup) {
  test::TempDir dir;
  auto r = run_process({.argv = {"sh", "-c", "printf '%s|%s' \"$TOLVANE_X\" \"$(pwd)\""},
                        .cwd = dir.path(),
                        .env = {{"TOLVANE_X", "value with spaces"}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "value with spaces|" + std::filesystem::canonical(dir.path()).string());

  auto missing = run_process({.argv = {"tolvane-no-such-program"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("tolvane-no-such-program"), std::string::npos);

  // A PATH given for the child is the one searched.
  auto none = run_process({.argv = {"sh", "-c", "true"}, .env = {{"PATH", dir.path().string()}}});
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(find_program("sh", dir.path().string()).has_value());
  EXPECT_TRUE(find_program("sh", "/nonexistent:/bin").has_value());
}

// A helper started with a niceness runs at that much lower priority than its parent.
TEST(RunProcess, NicenessLowersTheChildsPriority) {
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  if (ours > 9) GTEST_SKIP() << "already niced to " << ours;
  // The child reads its own nice value (field 19 of its stat line) once it has settled.
  auto r = run_process({.argv = {"sh", "-c", "sleep 0.5; cut -d' ' -f19 /proc/$$/stat"}, .niceness = 10});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, std::to_string(ours + 10) + "\n");
}

TEST(RunProcess, SignalIsReportedAndStdinIsClosedByDefault) {
  auto killed = run_process({.argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->term_signal, SIGTERM);

  // `cat` with stdin closed ends at once instead of waiting for input.
  auto cat = run_process({.argv = {"cat"}});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "");
  EXPECT_TRUE(cat->success());
}

TEST(Child, AnswersLineByLineAndIsKilledOnDemand) {
  auto child = Child::spawn({.options = {.argv = {"cat"}}});
  ASSERT_TRUE(child.ok()) << child.error();
  auto& c = **child;
  ASSERT_TRUE(c.write_stdin("first\r\nsecond\n").ok());
  EXPECT_EQ(c.read_line(), "first");
  EXPECT_EQ(c.read_line(), "second");
  c.close_stdin();
  EXPECT_EQ(c.read_line(), std::nullopt);
  EXPECT_EQ(c.wait(), 0);

  auto sleeper = Child::spawn({.options = {.argv = {"sleep", "30"}}});
  ASSERT_TRUE(sleeper.ok());
  const auto t0 = std::chrono::steady_clock::now();
  (*sleeper)->kill();
  EXPECT_EQ((*sleeper)->wait(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // Writing to a child that has gone fails with an error instead of killing us with SIGPIPE.
  EXPECT_FALSE((*sleeper)->write_stdin(std::string(1 << 20, 'x')).ok());
}

TEST(Child, HelpersOutliveTheThreadThatStartedThemButNotAKilledProgram) {
  const std::string spawner = std::string(TOLVANE_TEST_HELPERS) + "/tolvane_test_spawner";
  auto program = Child::spawn({.options = {.argv = {spawner}}});
  ASSERT_TRUE(program.ok()) << program.error();
  const auto line = (*program)->read_line_for(std::chrono::seconds(10));
  ASSERT_EQ(line.kind, Child::LineRead::Line);
  const pid_t sleeper = std::stoi(line.text);
  // The thread that started it has ended; the helper must still run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(test::process_alive(sleeper));

  (*program)->kill();  // SIGKILL: no clean-up code of the program runs
  EXPECT_EQ((*program)->wait(), -1);
  EXPECT_TRUE(test::process_ends(sleeper, std::chrono::seconds(5))) << "helper " << sleeper << " outlived its program";
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// A child that stands still is stopped by either limit, with what it started (a wrapper's own
// child), also when it has closed its pipes; both are gone when the run returns.
TEST(RunProcess, TimeLimitsStopAStillChildAndEverythingItStarted) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> time, stall;
    const char* before;  // run first by the script
  } cases[] = {
      {"stall", std::nullopt, 100ms, ""},
      {"time", 200ms, std::nullopt, ""},
      {"stall, pipes closed", std::nullopt, 100ms, "exec >/dev/null 2>&1; "},
      {"time, pipes closed", 200ms, std::nullopt, "exec >/dev/null 2>&1; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto pids = dir.path() / "pids";
    const std::string script = std::string(c.before) + "echo $$ > '" + pids.string() + "'; sleep 1000 & echo $! >> '" +
                               pids.string() + "'; wait";
    auto r = run_process({.argv = {"sh", "-c", script}, .time_limit = c.time, .stall_limit = c.stall});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->term_signal, SIGKILL);
    EXPECT_FALSE(r->success());
    const auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 2u);
    // The child is reaped by the run; its own child, killed too, ends a moment later.
    EXPECT_FALSE(test::process_alive(started[0])) << "the child outlived its run";
    EXPECT_TRUE(test::process_ends(started[1])) << "what the child started outlived its run";
  }
}

// A child that keeps working is not stopped, however long it runs: output on its pipes counts as
// progress, and so do its reads when it writes nothing (a silent ffmpeg decoding its input).
TEST(RunProcess, AStallLimitSparesAChildThatKeepsWorking) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    const char* step;
  } cases[] = {
      {"output", "echo $i"},
      {"reads only", "read -r line < /proc/self/stat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        std::string("i=0; while [ $i -lt 12 ]; do ") + c.step + "; sleep 0.25; i=$((i+1)); done; exit 3";
    auto r = run_process({.argv = {"sh", "-c", script}, .stall_limit = 2s});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 3);
  }
}

// A child that stands still while a call waits on it is stopped with what it started, whichever
// call waits: a read of its output, a write to its full input, the wait for its end. The call
// returns as at the child's end, and the child says a limit ended it.
TEST(Child, ALimitStopsAStillChildWhateverWaitsOnIt) {
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> time, stall;
    const char* waits;  // "read", "write" or "wait"
  } cases[] = {
      {"stall, reading", std::nullopt, 100ms, "read"},
      {"stall, writing", std::nullopt, 100ms, "write"},
      {"stall, waiting for its end", std::nullopt, 100ms, "wait"},
      {"time, reading", 200ms, std::nullopt, "read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto pids = dir.path() / "pids";
    Child::Spec spec;
    spec.options = {.argv = {"sh", "-c",
                             "echo $$ > '" + pids.string() + "'; sleep 1000 & echo $! >> '" + pids.string() + "'; wait"},
                    .time_limit = c.time,
                    .stall_limit = c.stall};
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    const std::string_view waits = c.waits;
    if (waits == "read") {
      char buf[64];
      EXPECT_EQ((*child)->read_some(buf, sizeof buf), 0u);
    } else if (waits == "write") {
      EXPECT_FALSE((*child)->write_stdin(std::string(4 << 20, 'x')));  // far more than a pipe holds
    }
    EXPECT_EQ((*child)->wait(), -1);
    EXPECT_TRUE((*child)->timed_out());
    const auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_FALSE(test::process_alive(started[0])) << "the child outlived its wait";
    EXPECT_TRUE(test::process_ends(started[1])) << "what the child started outlived it";
  }
}

// The no-progress clock runs only while a call waits on the child: one that waits for its caller
// (who works on what it sent) is never stopped, and neither is one that keeps answering.
TEST(Child, AStallLimitSparesAChildThatWaitsForItsCallerOrKeepsWorking) {
  using namespace std::chrono_literals;
  Child::Spec idle;
  idle.options = {.argv = {"sh", "-c", "read -r line; echo \"got $line\""}, .stall_limit = 100ms};
  auto waiting = Child::spawn(idle);
  ASSERT_TRUE(waiting.ok()) << waiting.error();
  std::this_thread::sleep_for(500ms);  // the caller at work, far beyond the limit
  ASSERT_TRUE((*waiting)->write_stdin("frame\n"));
  EXPECT_EQ((*waiting)->read_line(), "got frame");
  EXPECT_EQ((*waiting)->wait(), 0);
  EXPECT_FALSE((*waiting)->timed_out());

  Child::Spec busy;
  busy.options = {.argv = {"sh", "-c", "i=0; while [ $i -lt 12 ]; do echo $i; sleep 0.25; i=$((i+1)); done"},
                  .stall_limit = 2s};
  auto working = Child::spawn(busy);
  ASSERT_TRUE(working.ok()) << working.error();
  int lines = 0;
  while ((*working)->read_line()) ++lines;
  EXPECT_EQ(lines, 12);
  EXPECT_EQ((*working)->wait(), 0);
  EXPECT_FALSE((*working)->timed_out());
}

TEST(RunProcess, StartFailuresAreReportedNotRun) {
  if (test::kVforkIsFork) GTEST_SKIP() << "the sanitizer runs vfork as fork: a failed start looks like exit 127";
  test::TempDir dir;
  auto missing_cwd = run_process({.argv = {"/bin/true"}, .cwd = dir.path() / "gone"});
  ASSERT_FALSE(missing_cwd.ok());
  EXPECT_NE(missing_cwd.error().find("No such file or directory"), std::string::npos) << missing_cwd.error();
  // An executable file that is no program.
  const auto junk = dir.path() / "junk";
  { std::ofstream(junk) << "\x7f" << std::string(64, '\0'); }
  std::filesystem::permissions(junk, std::filesystem::perms::owner_all);
  auto bad = run_process({.argv = {junk.string()}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("Exec format error"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace tolvane::platform
