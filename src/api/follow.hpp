// Keeping the library in step with its folders where no window's page does it (a headless
// start without a display). The page resumes cut-off imports when it starts and scans a folder
// again on "source-changed"; the follower does the same in the back end: each folder is
// scanned into the session file and indexed as the local API's index job, one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/library.hpp"
#include "platform/events.hpp"

namespace tolvane::api {

class LibraryFollower {
 public:
  // `retry`: how often a folder that waits for another index job asks again.
  explicit LibraryFollower(ApiApp app, std::chrono::milliseconds retry = std::chrono::seconds(1));
  ~LibraryFollower();
  LibraryFollower(const LibraryFollower&) = delete;
  LibraryFollower& operator=(const LibraryFollower&) = delete;

  // Queues the imports of pending_imports.json as the window resumes them: a folder cut off
  // while it was scanned is scanned and indexed; one cut off while it was indexed, when it is
  // a library folder (sources.json or the session). Logs one line per folder it queues.
  void resume_pending_imports();

  // From now on every "source-changed" event queues its library folder (the folder watcher's
  // announcement that files under it changed). A folder that already waits is not queued
  // twice; one being worked on is done once more afterwards.
  void follow_folder_changes();

  struct State;

 private:
  std::shared_ptr<State> state_;
  platform::events::ListenerId listener_ = 0;
};

}  // namespace tolvane::api
