/*
 * Keeps jobs in a map under one mutex and moves them from Running to Done or Failed. `create_job`
 * admits a job and gives out its id, `set_job_progress` updates it and `finish_job` ends it; until
 * then `create_job` refuses further jobs of that kind. The free functions forward to a single
 * registry, so callers in different places share that limit. Retention is measured with the
 * monotonic clock, while ids come from the wall clock.
 */
#include "api/jobs.hpp"

#include <cmath>

namespace tolvane::api {

const char* job_state_text(JobState s) {
  switch (s) {
    case JobState::Running: return "running";
    case JobState::Done: return "done";
    case JobState::Failed: return "failed";
  }
  return "running";
}

std::string job_id_from_nanos(JobNanos nanos) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // The body runs at least once, so 0 gives "j0"; 1000 (0x3e8) gives "j3e8".
  do {
    hex.insert(hex.begin(), digits[static_cast<unsigned>(nanos & 0xf)]);
    nanos >>= 4;
  } while (nanos != 0);
  return "j" + hex;
}

namespace {

JobNanos wall_nanos(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return 0;
  const auto n = static_cast<JobNanos>(ns);
  // Rounds down to the 100 ns step: 1234 becomes 1200.
  return n - n % 100;
}

}  // namespace

JobRegistry::JobRegistry()
    : JobRegistry(Clock{[] { return std::chrono::steady_clock::now(); },
                        [] { return std::chrono::system_clock::now(); }}) {}

JobRegistry::JobRegistry(Clock clock) : clock_(std::move(clock)) {}

CreateJobResult JobRegistry::create_job(std::string_view kind) {
  const auto now = clock_.monotonic();
  {
    std::lock_guard l(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      const auto& f = it->second.finished_at;
      // Jobs leave the map only here, so a finished one stays until the next `create_job`, even
      // past its hour; one exactly an hour old is kept.
      if (f && *f < now && now - *f > kJobRetention) {
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard l(mu_);
  // This check and the insertion below share one lock, so two callers cannot both be accepted for
  // a kind.
  for (const auto& [id, job] : jobs_) {
    if (job.kind == kind && job.state == JobState::Running) return JobRefused{id};
  }
  // Ids keep the clock's form but never repeat: two jobs in one clock tick (or a clock that
  // steps back) take the next free 100 ns step after the last id given out.
  JobNanos n = wall_nanos(clock_.wall());
  // With 1200 given out last, a clock still reading 1200 yields 1300.
  if (last_id_ != 0 && n <= last_id_) n = last_id_ + 100;
  last_id_ = n;
  Job job;
  job.id = job_id_from_nanos(n);
  job.kind = std::string(kind);
  std::string id = job.id;
  jobs_[id] = std::move(job);
  return JobAccepted{std::move(id)};
}

void JobRegistry::set_job_progress(std::string_view id, double progress, std::string_view detail) {
  std::lock_guard l(mu_);
  auto it = jobs_.find(std::string(id));
  // An unknown id is ignored. The job's state is not looked at, so callers must stop their
  // progress events before `finish_job`.
  if (it == jobs_.end()) return;
  if (progress < 0.0) progress = 0.0;
  if (progress > 1.0) progress = 1.0;  // NaN passes both tests unchanged
  it->second.progress = progress;
  it->second.detail = std::string(detail);
}

void JobRegistry::finish_job(std::string_view id, JobOutcome outcome) {
  const auto now = clock_.monotonic();
  std::lock_guard l(mu_);
  auto it = jobs_.find(std::string(id));
  if (it == jobs_.end()) return;
  Job& j = it->second;
  j.finished_at = now;
  if (outcome.ok) {
    j.state = JobState::Done;
    j.progress = 1.0;
    j.result = std::move(outcome.value);
  } else {
    j.state = JobState::Failed;
    j.error = std::move(outcome.error);
  }
}

std::optional<Job> JobRegistry::running_job_of_kind(std::string_view kind) {
  std::lock_guard l(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job.kind == kind && job.state == JobState::Running) return job;
  }
  return std::nullopt;
}

// The pointer leads into the map and may be used only while this `Locked` lives; `clone_Job` makes
// a copy that lasts longer. The mutex is not recursive, so the same thread must not call other
// registry operations meanwhile.
const Job* JobRegistry::Locked::find(std::string_view id) const {
  auto it = map_.find(std::string(id));
  return it == map_.end() ? nullptr : &it->second;
}

JobRegistry::Locked JobRegistry::lock_jobs() { return Locked(mu_, jobs_); }

JobRegistry& jobs() {
  static JobRegistry* r = new JobRegistry;  // lives as long as the process, past static teardown
  return *r;
}

CreateJobResult create_job(std::string_view kind) { return jobs().create_job(kind); }
void set_job_progress(std::string_view id, double progress, std::string_view detail) {
  jobs().set_job_progress(id, progress, detail);
}
void finish_job(std::string_view id, JobOutcome outcome) { jobs().finish_job(id, std::move(outcome)); }
std::optional<Job> running_job_of_kind(std::string_view kind) { return jobs().running_job_of_kind(kind); }
JobRegistry::Locked lock_jobs() { return jobs().lock_jobs(); }

std::optional<Job> clone_Job(const Job* job) {
  if (!job) return std::nullopt;
  return *job;
}

util::json job_json(const Job& job) {
  util::json o = util::json::object();
  o["id"] = job.id;
  o["kind"] = job.kind;
  o["state"] = job_state_text(job.state);
  o["progress"] = std::isfinite(job.progress) ? util::json(job.progress) : util::json(nullptr);
  o["detail"] = job.detail;
  o["result"] = job.result ? *job.result : util::json(nullptr);
  o["error"] = job.error ? util::json(*job.error) : util::json(nullptr);
  return o;
}

}  // namespace tolvane::api
