// The registry of long-running jobs (indexing a folder, rendering an export): one running job
// per kind, finished jobs kept for an hour, nothing persisted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "util/json.hpp"

namespace tolvane::api {

// Nanoseconds since 1970 (a 128-bit count: ids must not wrap).
__extension__ typedef unsigned __int128 JobNanos;

enum class JobState : std::uint8_t { Running = 0, Done = 1, Failed = 2 };
const char* job_state_text(JobState s);

struct Job {
  std::string id;
  std::string kind;
  JobState state = JobState::Running;
  double progress = 0.0;
  std::string detail;
  std::optional<util::json> result;
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
};

struct JobAccepted {
  std::string id;
};
struct JobRefused {
  std::string running_id;
};
using CreateJobResult = std::variant<JobAccepted, JobRefused>;

// Success with a value, or failure with a text.
struct JobOutcome {
  static JobOutcome success(util::json v) { return JobOutcome{true, std::move(v), {}}; }
  static JobOutcome failure(std::string e) { return JobOutcome{false, {}, std::move(e)}; }
  bool ok = false;
  util::json value;
  std::string error;
};

inline constexpr std::chrono::seconds kJobRetention{3600};

// "j" + the wall-clock time in nanoseconds since 1970, in steps of 100 ns, as lower-case hex.
std::string job_id_from_nanos(JobNanos nanos);

class JobRegistry {
 public:
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::chrono::system_clock::time_point()> wall;
  };
  JobRegistry();
  explicit JobRegistry(Clock clock);

  CreateJobResult create_job(std::string_view kind);
  void set_job_progress(std::string_view id, double progress, std::string_view detail);
  void finish_job(std::string_view id, JobOutcome outcome);
  std::optional<Job> running_job_of_kind(std::string_view kind);

  // The locked map, for readers that need more than the operations above.
  class Locked {
   public:
    const std::unordered_map<std::string, Job>& jobs() const { return map_; }
    const Job* find(std::string_view id) const;

   private:
    friend class JobRegistry;
    Locked(std::mutex& mu, const std::unordered_map<std::string, Job>& map) : lock_(mu), map_(map) {}
    std::unique_lock<std::mutex> lock_;
    const std::unordered_map<std::string, Job>& map_;
  };
  Locked lock_jobs();

 private:
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Job> jobs_;
  JobNanos last_id_ = 0;
};

// The process-wide registry.
JobRegistry& jobs();

// Forwarders to the process-wide registry.
CreateJobResult create_job(std::string_view kind);
void set_job_progress(std::string_view id, double progress, std::string_view detail);
void finish_job(std::string_view id, JobOutcome outcome);
std::optional<Job> running_job_of_kind(std::string_view kind);
JobRegistry::Locked lock_jobs();

std::optional<Job> clone_Job(const Job* job);  // NOLINT: the name the route code uses
// {"detail","error","id","kind","progress","result","state"}; a non-finite progress as null.
util::json job_json(const Job& job);

}  // namespace tolvane::api
