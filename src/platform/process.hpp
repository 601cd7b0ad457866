// Helper programs: started with an argument vector (never through a shell), standard input
// closed or piped, standard output and error captured concurrently so a full pipe never blocks
// the child, killed and waited for through a pidfd. SIGPIPE is ignored process-wide.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform {

enum class Stdio { Null, Pipe, Inherit };

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up on the child's PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) in the child's environment on top of ours.
  std::map<std::string, std::string> env;
  // With a value, standard input is a pipe fed with it and then closed; otherwise /dev/null.
  std::optional<std::string> stdin_data;
  // Added to the child's nice value right after it starts (best effort), for helper work that
  // must yield the processor to work someone waits on.
  int niceness = 0;
  // Time limits. A run that outlasts one is ended: the child and every process it started (it
  // leads a process group of its own) are killed and reaped, and the output says `timed_out`.
  // The whole run, for helpers that answer in about the same time whatever their input.
  std::optional<std::chrono::milliseconds> time_limit;
  // No progress for this long: the child wrote nothing to its pipes and read or wrote no byte
  // (its I/O counters). For runs whose length follows their input, which must not be ended for
  // being long, only for standing still (a stalled network share, a hung helper).
  std::optional<std::chrono::milliseconds> stall_limit;
};

// Why a run that a time limit ended failed, naming the program (its file name) and what it
// worked on: "ffmpeg timed out on /v/a.mp4: no progress for 30 s", or "...: still running after
// 30 s" for a run with a time limit only; "ffmpeg timed out: ..." without a subject.
std::string timed_out_text(const ProcessOptions& options, std::string_view subject = {});

struct ProcessOutput {
  int exit_code = -1;   // exit status, or -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool timed_out = false;  // a time limit ended it (by SIGKILL)
  bool success() const { return exit_code == 0; }
};

// Ignores SIGPIPE for the whole process (idempotent). Writing to a closed pipe then fails with
// EPIPE instead of ending the program.
void ignore_sigpipe();

// Marks a descriptor close-on-exec (for those that libraries open without the flag).
void set_close_on_exec(int fd);
// Marks every open descriptor above standard error close-on-exec.
void close_on_exec_all();

// Runs a program to its end, or until a time limit ends it. Fails only when it cannot be started.
Result<ProcessOutput> run_process(const ProcessOptions& options);

// Where a bare program name resolves on `path_var` (":"-separated); the name itself when it
// holds a "/". Nothing when no executable file matches.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_var);

// Runs helper programs; tests replace it with a fake.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessOutput> run(const ProcessOptions& options) = 0;
};

// The runner that starts real processes.
ProcessRunner& system_process_runner();

// Passes every run on to `inner`, keeping the options of the last one a time limit stopped, so
// that a caller can tell a helper that was cut off from a verdict on its file. Runs may come
// from several threads at once.
class StoppedRunWatch final : public ProcessRunner {
 public:
  explicit StoppedRunWatch(ProcessRunner& inner) : inner_(inner) {}
  Result<ProcessOutput> run(const ProcessOptions& options) override;
  std::optional<ProcessOptions> stopped() const;

 private:
  ProcessRunner& inner_;
  mutable std::mutex mu_;
  std::optional<ProcessOptions> stopped_;
};

// A long-lived child with piped standard streams, for helpers that answer line by line or
// stream their output.
//
// With a limit in its options the child leads a process group of its own, and a watcher ends
// the group when a limit passes: `time_limit` counts from the start; `stall_limit` counts only
// while a call here waits on the child (a read, a write, a wait) and the child moves no byte
// through its pipes or its I/O counters, so a child that waits for its caller is never stopped.
// The waiting call then returns as at the child's end, and timed_out() says why.
class Child {
 public:
  struct Spec {
    ProcessOptions options;  // stdin_data is ignored: standard input is a pipe
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Null;
  };

  static Result<std::unique_ptr<Child>> spawn(const Spec& spec);
  ~Child();  // kills the child and waits for it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `data` to the child's standard input.
  Status write_stdin(std::string_view data);
  void close_stdin();
  // Reads one line from standard output without its "\n" (or "\r\n"); nothing at end of file.
  std::optional<std::string> read_line();
  // Reads up to `size` bytes of standard output (after any text buffered by read_line); 0 at
  // its end or on a read error.
  std::size_t read_some(char* data, std::size_t size);
  // Hands standard input over to the caller (who closes it); -1 when it is already closed.
  int release_stdin();
  // One line of standard output (without its "\n"), waiting at most `timeout` for it.
  struct LineRead {
    enum Kind { Line, End, TimedOut, Failed } kind = End;
    std::string text;  // the line, or the error text for Failed
  };
  LineRead read_line_for(std::chrono::milliseconds timeout);
  // Sends SIGKILL (no effect once it has ended).
  void kill();
  // Waits for the end; the exit code, or -1 when a signal ended it.
  int wait();
  // The same, waiting at most `timeout`; nothing when the child still runs then.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Whether a limit of its options ended it.
  bool timed_out() const;

 private:
  struct Watch;
  Child() = default;
  // Blocks until the child has ended, leaving it unreaped.
  void await_end();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  std::unique_ptr<Watch> watch_;  // with limits only
};

}  // namespace tolvane::platform
