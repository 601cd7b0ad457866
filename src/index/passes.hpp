// Background passes: each runs as one task guarded by a running flag and a run-again flag. A
// start request while the pass runs only sets run-again, and the task then runs once more.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane::index {

// Passes write their finished rows at least this often (and indexing within a file too), so a
// pass that is killed loses at most this much finished work.
inline constexpr double kFlushSeconds = 2.0;

struct PassFlags {
  std::atomic<bool> running{false};
  std::atomic<bool> run_again{false};
};

// Runs a task somewhere else (the shared runtime's pool); tests run it inline or on a thread.
using Spawn = std::function<void(std::function<void()>)>;

// Starts `body` as a task unless the pass runs; then it only asks for one more run. Returns
// whether a task was started.
bool start_pass(PassFlags& flags, const Spawn& spawn, std::function<void()> body);

// The environment a pass was registered with at start-up; read by every later start request.
template <class Env>
class RegisteredEnv {
 public:
  void set(std::shared_ptr<const Env> env) {
    std::lock_guard l(mu_);
    env_ = std::move(env);
  }
  std::shared_ptr<const Env> get() const {
    std::lock_guard l(mu_);
    return env_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Env> env_;
};

// The analysis passes that an indexing pass starts at its end, in registration order
// (speech, captions, text recognition, faces, places).
class PassRegistry {
 public:
  using Start = std::function<bool()>;  // starts the pass or asks it to run again

  void add(std::string name, Start start);
  // Starts every registered pass in order, ignoring their results.
  void start_all() const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Start>> passes_;
};

PassRegistry& analysis_passes();

}  // namespace tolvane::index
