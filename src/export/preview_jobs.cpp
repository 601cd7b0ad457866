#include "export/preview_jobs.hpp"

namespace tolvane::exporter {

PreviewJobs& preview_jobs() {
  static PreviewJobs* jobs = new PreviewJobs;  // lives until the process ends
  return *jobs;
}

void cancel_preview(PreviewJobs& registry, const std::string& path) {
  std::lock_guard lock(registry.mu);
  auto it = registry.jobs.find(path);
  if (it == registry.jobs.end()) return;
  std::shared_ptr<platform::Child> child = std::move(it->second);
  registry.jobs.erase(it);
  if (!child) return;
  child->kill();  // pidfd: never a reused pid
  child->wait();
}

}  // namespace tolvane::exporter
