#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "util/files.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string getenv_str(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

// The child's environment: ours with `overrides` set on top.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (!overrides.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// What the child does between vfork and exec. Only async-signal-safe calls: it shares our
// memory until it execs.
struct ChildSetup {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* cwd = nullptr;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null; 1: inherited
  int stderr_fd = -1;  // -1: /dev/null; 2: inherited
  pid_t parent = -1;
  bool own_group = false;  // leads a process group of its own, so it is killed with all it starts
  volatile int error = 0;  // errno of the step that failed, written by the child
};

[[noreturn]] void child_fail(ChildSetup& c) {
  c.error = errno ? errno : ECHILD;
  ::_exit(127);
}

// Puts `fd` (or /dev/null when it is -1) on `target`.
bool child_route(int fd, int target, int null_flags) {
  if (fd == target) return true;
  if (fd < 0) {
    const int n = ::open("/dev/null", null_flags | O_CLOEXEC);
    if (n < 0) return false;
    const bool ok = ::dup2(n, target) >= 0;
    ::close(n);
    return ok;
  }
  return ::dup2(fd, target) >= 0;  // dup2 clears close-on-exec on the target
}

[[noreturn]] void child_exec(ChildSetup& c) {
  // The helper dies with us, even after a kill -9: the kernel sends SIGKILL when the thread that
  // started it ends, and that thread lives as long as the program. A parent that is already gone
  // (the window between vfork and prctl) means we end at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != c.parent) child_fail(c);
  if (c.own_group && ::setpgid(0, 0) != 0) child_fail(c);
  // Default handling for every signal (ours are meaningless in the helper, SIGPIPE is ignored
  // here) and then an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (!child_route(c.stdin_fd, 0, O_RDONLY) || !child_route(c.stdout_fd, 1, O_WRONLY) ||
      !child_route(c.stderr_fd, 2, O_WRONLY))
    child_fail(c);
  // Standard streams only: a descriptor some library opened without close-on-exec (a socket,
  // the log) must not outlive us in a helper program.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) child_fail(c);
  if (c.cwd && ::chdir(c.cwd) != 0) child_fail(c);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.program, c.argv, c.envp);
  child_fail(c);
}

// Starts the child; 0, or the errno of what failed. Runs on the spawner thread only.
int vfork_exec(ChildSetup& c, pid_t& pid) {
  c.parent = ::getpid();
  c.error = 0;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours may run in the child
  const pid_t p = ::vfork();
  if (p == 0) child_exec(c);
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (p < 0) return vfork_errno;
  if (c.error != 0) {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    return c.error;
  }
  pid = p;
  return 0;
}

// One thread that lives as long as the program starts every helper: the kernel's "parent died"
// signal is tied to the thread that forked, so a pool thread that ends must not be that parent.
int spawn_on_spawner_thread(ChildSetup& setup, pid_t& pid) {
  struct Request {
    ChildSetup* setup;
    pid_t* pid;
    int rc = 0;
    bool done = false;
  };
  struct Spawner {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Request*> queue;
    Spawner() {
      std::thread([this] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::unique_lock lock(mu);
        for (;;) {
          cv.wait(lock, [&] { return !queue.empty(); });
          Request* r = queue.front();
          queue.pop_front();
          lock.unlock();
          const int rc = vfork_exec(*r->setup, *r->pid);
          lock.lock();
          r->rc = rc;
          r->done = true;
          cv.notify_all();
        }
      }).detach();
    }
  };
  static Spawner* spawner = new Spawner();  // never destroyed: children must outlive no thread of ours
  Request req{&setup, &pid};
  std::unique_lock lock(spawner->mu);
  spawner->queue.push_back(&req);
  spawner->cv.notify_all();
  spawner->cv.wait(lock, [&] { return req.done; });
  return req.rc;
}

struct Started {
  pid_t pid = -1;
  Fd pidfd;
  Fd in, out, err;
};

Result<Started> start(const ProcessOptions& options, bool pipe_stdin, Stdio out_mode, Stdio err_mode,
                      bool own_group = false) {
  ignore_sigpipe();
  if (options.argv.empty() || options.argv[0].empty()) return fail("no program to start");

  const auto path_it = options.env.find("PATH");
  const std::string path_var = path_it != options.env.end() ? path_it->second : getenv_str("PATH");
  const auto program = find_program(options.argv[0], path_var);
  if (!program) return fail(options.argv[0] + ": program not found");

  Started s;
  Pipe in_pipe, out_pipe, err_pipe;
  if (pipe_stdin) {
    TOLVANE_TRY_ASSIGN(auto p, make_pipe());
    in_pipe = std::move(p);
  }
  auto route = [&](Stdio mode, Pipe& pipe) -> Status {
    if (mode != Stdio::Pipe) return {};
    TOLVANE_TRY_ASSIGN(auto p, make_pipe());
    pipe = std::move(p);
    return {};
  };
  TOLVANE_TRY(route(out_mode, out_pipe));
  TOLVANE_TRY(route(err_mode, err_pipe));

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildSetup setup;
  setup.program = program->c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  setup.stdin_fd = pipe_stdin ? in_pipe.read.fd : -1;
  setup.stdout_fd = out_mode == Stdio::Pipe ? out_pipe.write.fd : (out_mode == Stdio::Null ? -1 : 1);
  setup.stderr_fd = err_mode == Stdio::Pipe ? err_pipe.write.fd : (err_mode == Stdio::Null ? -1 : 2);
  setup.own_group = own_group;
  const int rc = spawn_on_spawner_thread(setup, s.pid);
  if (rc != 0) return fail(options.argv[0] + ": " + std::strerror(rc));

  if (options.niceness > 0) {
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, 0);
    // Unchanged, the child only runs at the caller's priority.
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(s.pid), std::min(19, now + options.niceness));
  }
  s.pidfd = Fd(pidfd_open(s.pid));
  s.in = std::move(in_pipe.write);
  s.out = std::move(out_pipe.read);
  s.err = std::move(err_pipe.read);
  return s;
}

// Waits for the child through its pidfd (or its pid when pidfds are unavailable).
int wait_status(pid_t pid, int pidfd, int& signal_out) {
  siginfo_t info{};
  int rc;
  do {
    rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED)
                    : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  signal_out = 0;
  if (rc != 0) return -1;
  if (info.si_code == CLD_EXITED) return info.si_status;
  signal_out = info.si_status;
  return -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Whether the child has ended, without reaping it (its process group stays addressable).
bool has_ended(pid_t pid, int pidfd) {
  siginfo_t info{};
  int rc;
  do {
    rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                               WEXITED | WNOHANG | WNOWAIT)
                    : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 || info.si_pid != 0;  // an error: there is nothing left to wait for
}

// The bytes a process has read and written through system calls (rchar + wchar of
// /proc/<pid>/io), which grow while it works through its input; nothing when unreadable.
std::optional<std::uint64_t> io_bytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/io";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  std::uint64_t total = 0;
  int found = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with("rchar: ") && !line.starts_with("wchar: ")) continue;
    std::uint64_t v = 0;
    const auto digits = line.substr(7);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec != std::errc()) return std::nullopt;
    total += v;
    ++found;
  }
  if (found != 2) return std::nullopt;
  return total;
}

// The limits of one run: when it started and when it last made progress.
class RunLimits {
 public:
  using clock = std::chrono::steady_clock;
  explicit RunLimits(const ProcessOptions& o) : time_(o.time_limit), stall_(o.stall_limit) {}
  bool active() const { return time_ || stall_; }

  // How long one wait may last before the limits are looked at again (-1: no limit).
  int wait_ms() const {
    if (!active()) return -1;
    auto wait = std::chrono::milliseconds(1000);
    if (stall_) wait = std::clamp(*stall_ / 4, std::chrono::milliseconds(10), wait);
    if (time_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(begun_ + *time_ - clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    return static_cast<int>(wait.count());
  }

  // After a wait, with `moved` when data went through the child's pipes meanwhile: whether a
  // limit has been passed.
  bool passed(pid_t pid, bool moved) {
    const auto now = clock::now();
    if (moved) {
      last_progress_ = now;
    } else if (stall_) {
      if (const auto io = io_bytes(pid)) {
        if (!io_seen_ || *io != last_io_) last_progress_ = now;
        last_io_ = *io;
        io_seen_ = true;
      }
    }
    return (time_ && now - begun_ >= *time_) || (stall_ && now - last_progress_ >= *stall_);
  }

 private:
  std::optional<std::chrono::milliseconds> time_, stall_;
  clock::time_point begun_ = clock::now();
  clock::time_point last_progress_ = begun_;
  std::uint64_t last_io_ = 0;
  bool io_seen_ = false;
};

}  // namespace

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void close_on_exec_all() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    int fd = -1;
    const std::string_view name(e->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd <= 2 || fd == own) continue;
    set_close_on_exec(fd);
  }
  ::closedir(d);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::optional<fs::path> find_program(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) return fs::path(name);
  std::size_t start = 0;
  while (start <= path_var.size()) {
    const std::size_t end = std::min(path_var.find(':', start), path_var.size());
    const std::string dir = path_var.substr(start, end - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string timed_out_text(const ProcessOptions& options, std::string_view subject) {
  const bool stall = options.stall_limit.has_value();
  const auto ms = (stall ? options.stall_limit : options.time_limit).value_or(std::chrono::milliseconds(0)).count();
  std::string text = options.argv.empty() ? std::string("the helper") : fs::path(options.argv[0]).filename().string();
  text += " timed out";
  if (!subject.empty()) text.append(" on ").append(subject);
  text += stall ? ": no progress for " : ": still running after ";
  text += ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return text;
}

Result<ProcessOutput> run_process(const ProcessOptions& options) {
  RunLimits limits(options);
  TOLVANE_TRY_ASSIGN(auto started,
                     start(options, options.stdin_data.has_value(), Stdio::Pipe, Stdio::Pipe, limits.active()));
  Started& s = started;

  ProcessOutput result;
  std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (s.in.fd >= 0) {
    set_nonblocking(s.in.fd);
    if (to_write.empty()) s.in.reset();
  }
  char buf[65536];
  bool stopped = false;  // a limit ended the run
  // Under a limit the child's end is awaited here too (through its pidfd once the pipes are
  // closed), so that a child that closed its pipes and stands still is stopped as well.
  auto pipes_open = [&] { return s.out.fd >= 0 || s.err.fd >= 0 || s.in.fd >= 0; };
  while (pipes_open() || (limits.active() && !has_ended(s.pid, s.pidfd.fd))) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (s.in.fd >= 0) { idx_in = n; fds[n++] = {s.in.fd, POLLOUT, 0}; }
    if (s.out.fd >= 0) { idx_out = n; fds[n++] = {s.out.fd, POLLIN, 0}; }
    if (s.err.fd >= 0) { idx_err = n; fds[n++] = {s.err.fd, POLLIN, 0}; }
    if (n == 0 && s.pidfd.fd >= 0) fds[n++] = {s.pidfd.fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), limits.wait_ms()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool moved = false;
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t r = ::read(fd.fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
        moved = true;
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, s.out, result.out);
    drain(idx_err, s.err, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(s.in.fd, to_write.data(), to_write.size());
      if (w > 0) {
        to_write.remove_prefix(static_cast<std::size_t>(w));
        moved = true;
      }
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || to_write.empty()) s.in.reset();
    }
    if (limits.active() && (stopped = limits.passed(s.pid, moved))) break;
  }
  if (stopped) {
    // The whole group: a helper's own children (a wrapper script's program) go with it. The
    // group is addressable until the child is reaped below.
    ::kill(-s.pid, SIGKILL);
    if (s.pidfd.fd >= 0) pidfd_send_signal(s.pidfd.fd, SIGKILL);
    s.in.reset();
    s.out.reset();
    s.err.reset();
  }
  result.exit_code = wait_status(s.pid, s.pidfd.fd, result.term_signal);
  result.timed_out = stopped;
  return result;
}

namespace {
class SystemRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessOptions& options) override { return run_process(options); }
};
}  // namespace

ProcessRunner& system_process_runner() {
  static SystemRunner runner;
  return runner;
}

Result<ProcessOutput> StoppedRunWatch::run(const ProcessOptions& options) {
  auto r = inner_.run(options);
  if (r && r->timed_out) {
    std::lock_guard l(mu_);
    stopped_ = options;
  }
  return r;
}

std::optional<ProcessOptions> StoppedRunWatch::stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

// The watcher of a child with limits: a thread that looks at the child every little while and
// ends its process group once a limit has passed. The group is addressable until the child is
// reaped, which happens under `mu` and ends the watch.
struct Child::Watch {
  RunLimits limits;
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;           // under mu
  std::atomic<int> waiting{0};   // calls waiting on the child now
  std::atomic<std::uint64_t> moved{0};  // bytes through its pipes so far
  std::atomic<bool> fired{false};
  std::thread thread;

  explicit Watch(const ProcessOptions& o) : limits(o) {}

  void run(pid_t pid, int pidfd) {
    std::unique_lock lock(mu);
    std::uint64_t seen = moved;
    while (!reaped) {
      cv.wait_for(lock, std::chrono::milliseconds(limits.wait_ms()), [&] { return reaped; });
      if (reaped) break;
      const std::uint64_t now = moved;
      // A child nobody waits on is waiting for its caller, or working ahead of it; one that has
      // ended is left to its reaper (unless a call still waits on what it started).
      const bool idle = waiting == 0;
      if (idle && has_ended(pid, pidfd)) continue;
      const bool progressed = now != seen || idle;
      seen = now;
      if (limits.passed(pid, progressed)) {
        fired = true;
        ::kill(-pid, SIGKILL);
        if (pidfd >= 0) pidfd_send_signal(pidfd, SIGKILL);
        break;
      }
    }
  }

  // Counts a call that waits on the child while it lasts.
  struct Waiting {
    Watch* w;
    explicit Waiting(const std::unique_ptr<Watch>& watch) : w(watch.get()) {
      if (w) ++w->waiting;
    }
    ~Waiting() {
      if (w) --w->waiting;
    }
    void moved(std::size_t n) {
      if (w && n > 0) w->moved += n;
    }
  };
};

Result<std::unique_ptr<Child>> Child::spawn(const Spec& spec) {
  const bool limited = spec.options.time_limit || spec.options.stall_limit;
  TOLVANE_TRY_ASSIGN(auto started, start(spec.options, true, spec.stdout_mode, spec.stderr_mode, limited));
  std::unique_ptr<Child> child(new Child());
  child->pid_ = started.pid;
  child->pidfd_ = started.pidfd.release();
  child->stdin_fd_ = started.in.release();
  child->stdout_fd_ = started.out.release();
  child->stderr_fd_ = started.err.release();
  if (limited) {
    child->watch_ = std::make_unique<Watch>(spec.options);
    Watch* w = child->watch_.get();
    w->thread = std::thread([w, pid = child->pid_, pidfd = child->pidfd_] { w->run(pid, pidfd); });
  }
  return child;
}

Child::~Child() {
  close_stdin();
  kill();
  wait();
  if (watch_ && watch_->thread.joinable()) watch_->thread.join();
  for (int fd : {stdout_fd_, stderr_fd_, pidfd_})
    if (fd >= 0) ::close(fd);
}

bool Child::timed_out() const { return watch_ && watch_->fired; }

Status Child::write_stdin(std::string_view data) {
  if (stdin_fd_ < 0) return fail("standard input is closed");
  Watch::Waiting waiting(watch_);
  while (!data.empty()) {
    const ssize_t w = ::write(stdin_fd_, data.data(), data.size());
    if (w > 0) waiting.moved(static_cast<std::size_t>(w));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(util::errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<std::string> Child::read_line() {
  if (stdout_fd_ < 0) return std::nullopt;
  Watch::Waiting waiting(watch_);
  char buf[4096];
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    const ssize_t r = ::read(stdout_fd_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    waiting.moved(static_cast<std::size_t>(r));
    buffer_.append(buf, static_cast<std::size_t>(r));
  }
}

std::size_t Child::read_some(char* data, std::size_t size) {
  if (size == 0) return 0;
  if (!buffer_.empty()) {
    const std::size_t n = std::min(size, buffer_.size());
    std::memcpy(data, buffer_.data(), n);
    buffer_.erase(0, n);
    return n;
  }
  if (stdout_fd_ < 0) return 0;
  Watch::Waiting waiting(watch_);
  for (;;) {
    const ssize_t r = ::read(stdout_fd_, data, size);
    if (r < 0 && errno == EINTR) continue;
    const std::size_t got = r > 0 ? static_cast<std::size_t>(r) : 0;
    waiting.moved(got);
    return got;
  }
}

int Child::release_stdin() { return std::exchange(stdin_fd_, -1); }

Child::LineRead Child::read_line_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Watch::Waiting waiting(watch_);
  char buf[4096];
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      LineRead r{LineRead::Line, buffer_.substr(0, nl)};
      buffer_.erase(0, nl + 1);
      return r;
    }
    if (stdout_fd_ < 0) {
      if (buffer_.empty()) return {LineRead::End, {}};
      return {LineRead::Line, std::exchange(buffer_, std::string())};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {LineRead::TimedOut, {}};
    pollfd pfd{stdout_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1LL << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {LineRead::Failed, util::errno_text(errno)};
    }
    if (ready == 0) continue;  // the deadline check above answers
    const ssize_t r = ::read(stdout_fd_, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {LineRead::Failed, util::errno_text(errno)};
    }
    if (r == 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      continue;
    }
    waiting.moved(static_cast<std::size_t>(r));
    buffer_.append(buf, static_cast<std::size_t>(r));
  }
}

void Child::kill() {
  if (status_) return;
  if (watch_) {
    // It leads a group of its own: what it started goes with it, while the group is addressable.
    std::lock_guard lock(watch_->mu);
    if (!watch_->reaped) ::kill(-pid_, SIGKILL);
  }
  if (pidfd_ >= 0) pidfd_send_signal(pidfd_, SIGKILL);
  else if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pidfd_ >= 0) {
    // A pidfd turns readable when the process has ended.
    pollfd pfd{pidfd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(timeout.count(), 1LL << 30)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::nullopt;
  }
  return wait();
}

void Child::await_end() {
  siginfo_t info{};
  int rc;
  do {
    rc = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
}

int Child::wait() {
  if (!status_) {
    int sig = 0;
    if (!watch_) {
      status_ = wait_status(pid_, pidfd_, sig);
    } else {
      {
        Watch::Waiting waiting(watch_);
        await_end();
      }
      std::lock_guard lock(watch_->mu);
      status_ = wait_status(pid_, pidfd_, sig);
      watch_->reaped = true;
      watch_->cv.notify_all();
    }
  }
  return *status_;
}

}  // namespace tolvane::platform
