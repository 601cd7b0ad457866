// Recursive folder watching on inotify.
//
// One inotify watch per folder; folders that appear below a watched root (created or moved in)
// are watched as they appear, and what they already hold when the watch is added is reported as
// created, so nothing made between the folder's creation and its watch goes unseen. A root that
// is deleted or moved away is waited for: its nearest existing parent is watched until the root
// exists again, then the root is watched afresh. When the system's watch limit is reached the
// folders that could not be watched are logged and the rest keeps working.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform {

enum class FsEventKind { Access, Create, Modify, Remove, Rename, Other };

struct FsEvent {
  FsEventKind kind = FsEventKind::Other;
  std::vector<std::filesystem::path> paths;
  bool folder = false;  // the paths name a folder
};

// One notification: an event, or a watcher error (for instance lost events after a queue
// overflow) with its text.
struct FsNotification {
  std::optional<FsEvent> event;
  std::string error;
};

class DirWatcher {
 public:
  using Handler = std::function<void(FsNotification)>;

  struct Options {
    // At most this many folders are watched at once; past it a folder fails as if the
    // system's limit (fs.inotify.max_user_watches) were reached.
    std::size_t watch_limit = std::numeric_limits<std::size_t>::max();
  };

  // Starts the notification thread, which calls `handler` for every notification.
  static Result<std::unique_ptr<DirWatcher>> create(Handler handler, Options options);
  static Result<std::unique_ptr<DirWatcher>> create(Handler handler) { return create(std::move(handler), Options{}); }

  // Stops the thread after delivering what the kernel has already queued.
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Watches `root` (links followed) and every folder below it (links not followed). Fails
  // only when `root` itself cannot be watched; event paths begin with `root` as given.
  Status watch_recursive(const std::filesystem::path& root);
  // Stops watching a root given to `watch_recursive`.
  Status unwatch(const std::filesystem::path& root);

  // Number of inotify watches held (for tests and diagnostics).
  std::size_t watch_count() const;

  struct Impl;

 private:
  explicit DirWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::platform
