// The running playback-proxy transcodes: source path → its transcoder child, under one mutex.
// The transcode task registers its child when it starts and, when the child's output ends,
// looks under the same lock whether its entry is still there (gone: it was cancelled).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.hpp"

namespace tolvane::exporter {

struct PreviewJobs {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<platform::Child>> jobs;
};

PreviewJobs& preview_jobs();

// Command `cancel_preview`: removes the entry of `path`, kills its child (through its pidfd)
// and waits for it to end, all under the lock. Nothing for a path without a transcode.
void cancel_preview(PreviewJobs& registry, const std::string& path);

}  // namespace tolvane::exporter
