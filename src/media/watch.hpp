// Watching the library folders: changes to media files under a folder of sources.json are
// batched until a quiet window passes and announced as "source-changed" with that folder.
// The index itself is never touched here.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/dirs.hpp"
#include "platform/watch.hpp"

namespace tolvane::media::watch {

namespace fs = std::filesystem;

// Named events to the main window: the event name and its payload as JSON text.
using EventSink = std::function<void(std::string_view event, std::string_view json_payload)>;

// A batch is handled once no new change has arrived for this long.
inline constexpr std::chrono::nanoseconds kQuietWindow = std::chrono::milliseconds(1200);

// The library folder a path belongs to: the first listed folder that equals the path or
// whose text, followed by its separator ("\" when it holds one, else "/") unless it already
// ends with it, begins the path. Compared byte for byte.
bool path_in_folder(std::string_view path, std::string_view folder);

// The folders of `sources` that media paths of `paths` fall under (each once, in order of
// first appearance); paths without a media extension or under no folder are ignored. The paths
// of `gone_folders` (folders deleted or moved, which held media) count whatever their names.
std::vector<std::string> changed_folders(const std::vector<fs::path>& paths, const std::vector<std::string>& sources,
                                         const std::vector<fs::path>& gone_folders = {});

// The receiving end of the change channel: batches path lists on its executor and, once the
// quiet window passes (or the channel closes), emits "source-changed" for every library
// folder the batch touched.
class ChangeForwarder : public std::enable_shared_from_this<ChangeForwarder> {
 public:
  static std::shared_ptr<ChangeForwarder> create(boost::asio::any_io_executor executor, platform::AppDirs dirs,
                                                 EventSink emit, std::chrono::nanoseconds quiet = kQuietWindow);
  ~ChangeForwarder();
  // Thread-safe; a list sent after `close` is dropped. `gone_folders`: the paths name folders
  // that were deleted or moved away.
  void send(std::vector<fs::path> paths, bool gone_folders = false);
  // Handles the batch being collected, then ignores everything further.
  void close();

  struct Impl;

 private:
  ChangeForwarder() = default;
  std::shared_ptr<Impl> impl_;
};

// The content of the watcher slot.
struct FolderWatch {
  std::unique_ptr<platform::DirWatcher> watcher;
  std::unordered_set<std::string> watched;  // folder texts as in sources.json
  std::shared_ptr<ChangeForwarder> forwarder;
  FolderWatch() = default;
  FolderWatch(FolderWatch&&) = default;
  FolderWatch& operator=(FolderWatch&&) = default;
  // Stops the watcher (delivering what it has seen), then closes the channel.
  ~FolderWatch();
};

// A mutex over an optional FolderWatch. The process has one (`process_folder_watch`), filled
// once at start-up and never emptied.
class WatcherSlot {
 public:
  class Locked {
   public:
    explicit Locked(WatcherSlot& s) : lock_(s.mu_), slot_(s.watch_) {}
    std::optional<FolderWatch>& slot() { return slot_; }

   private:
    std::unique_lock<std::mutex> lock_;
    std::optional<FolderWatch>& slot_;
  };

 private:
  std::mutex mu_;
  std::optional<FolderWatch> watch_;
};

WatcherSlot& process_folder_watch();
WatcherSlot::Locked lock_watcher(WatcherSlot& slot = process_folder_watch());

struct WatchEnv {
  platform::AppDirs dirs;
  // emit_to_main; its failures are the caller's to ignore.
  EventSink emit_to_main;
  // The shared asynchronous runtime, on which the batching runs.
  boost::asio::any_io_executor executor;
  std::chrono::nanoseconds quiet = kQuietWindow;
  platform::DirWatcher::Options watcher_options;
};

// The event handler of the file-system watcher: drops errors, access events and events of
// folders other than their removal or move, sends every other event's path list into the
// channel.
void forward_fs_event(const platform::FsNotification& note, ChangeForwarder& channel);

// Creates the watcher, stores it in the slot, watches the folders of sources.json. Logs and
// gives up when the watcher cannot be created.
void start_folder_watcher(const WatchEnv& env, WatcherSlot& slot = process_folder_watch());

// Makes the watch list equal to the folders of sources.json: stale folders unwatched, new
// ones that exist as folders watched (the others are tried again next time).
void sync_watched_folders(const platform::AppDirs& dirs, WatcherSlot& slot = process_folder_watch());

}  // namespace tolvane::media::watch
