/*
 * Turns raw file-system notifications into one event per touched library folder. The watcher's
 * callback filters a notification through forward_fs_event and sends its paths to a
 * ChangeForwarder, which posts them to a strand where the batch is collected without a lock. When
 * the timer expires or the channel closes, the batch is matched against the sources read at that
 * moment. The watcher, its channel and the set of watched folder texts sit together in a
 * WatcherSlot behind a mutex; start_folder_watcher fills it, and sync_watched_folders, which does
 * nothing on an empty slot, adjusts the set to the current sources.
 */
#include "media/watch.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "media/media.hpp"
#include "settings/sources.hpp"
#include "util/json.hpp"

namespace tolvane::media::watch {
namespace asio = boost::asio;

namespace {
constexpr const char* kLogTarget = util::log_target::kWatch;
}

bool path_in_folder(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  const char sep = folder.find('\\') != std::string_view::npos ? '\\' : '/';
  if (!folder.empty() && folder.back() == sep) return path.starts_with(folder);
  // The separator check keeps siblings apart: with folder "/a/b", the path "/a/bc" has the prefix
  // but 'c' at index 4, so it doesn't match, while "/a/b/c" does.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == sep;
}

std::vector<std::string> changed_folders(const std::vector<fs::path>& paths, const std::vector<std::string>& sources,
                                         const std::vector<fs::path>& gone_folders) {
  std::vector<std::string> changed;
  auto add = [&](const fs::path& p) {
    const std::string text = media::lossy_utf8(p.native());
    for (const auto& folder : sources) {
      if (!path_in_folder(text, folder)) continue;
      if (std::find(changed.begin(), changed.end(), folder) == changed.end()) changed.push_back(folder);
      // The search ends at the first match even if that folder was already recorded. With sources
      // "/m" and "/m/tv" in that order, a file under "/m/tv" reports "/m" alone.
      break;
    }
  };
  for (const auto& p : paths)
    if (media::media_kind(p)) add(p);
  for (const auto& p : gone_folders) add(p);
  return changed;
}

// ---- change channel ---------------------------------------------------------------------

struct ChangeForwarder::Impl : std::enable_shared_from_this<ChangeForwarder::Impl> {
  Impl(asio::any_io_executor ex, platform::AppDirs d, EventSink e, std::chrono::nanoseconds q)
      : strand(asio::make_strand(std::move(ex))), timer(strand), dirs(std::move(d)), emit(std::move(e)), quiet(q) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  platform::AppDirs dirs;
  EventSink emit;
  std::chrono::nanoseconds quiet;
  // Only touched on the strand.
  std::vector<fs::path> batch;
  std::vector<fs::path> gone_folders;
  bool closed = false;
  uint64_t generation = 0;

  void on_list(std::vector<fs::path> paths, bool folders) {
    if (closed) return;
    auto& into = folders ? gone_folders : batch;
    into.insert(into.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    // Every list restarts the quiet window; a wait that already expired but was overtaken by
    // this list is recognised by its generation and does nothing.
    const uint64_t gen = ++generation;
    // With a window of 1200 ms, lists arriving at 0, 1000 and 1900 ms form one batch, handled at
    // 3100 ms. The pending wait holds a shared pointer, so the state outlives its ChangeForwarder
    // until the wait completes.
    timer.expires_after(quiet);
    timer.async_wait(asio::bind_executor(strand, [self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (!ec && gen == self->generation && !self->closed) self->handle_batch();
    }));
  }

  void on_close() {
    if (closed) return;
    // Set before the flush, so a wait whose handler is already queued finds the channel closed and
    // doesn't handle anything a second time.
    closed = true;
    timer.cancel();
    handle_batch();
  }

  void handle_batch() {
    if (batch.empty() && gone_folders.empty()) return;
    const std::vector<fs::path> paths = std::move(batch), folders = std::move(gone_folders);
    // A moved-from vector has an unspecified content, so both are cleared explicitly before the
    // next list is appended.
    batch.clear();
    gone_folders.clear();
    const auto sources = settings::read_sources(dirs);
    for (const auto& folder : changed_folders(paths, sources, folders)) {
      util::applog::logger(kLogTarget)->info("watch: change under {}", folder);
      if (emit) emit("source-changed", util::dump_compact(util::json(folder)));
    }
  }
};

std::shared_ptr<ChangeForwarder> ChangeForwarder::create(asio::any_io_executor executor, platform::AppDirs dirs,
                                                         EventSink emit, std::chrono::nanoseconds quiet) {
  // The constructor is private, so std::make_shared can't reach it and the object is created with
  // new here.
  std::shared_ptr<ChangeForwarder> f(new ChangeForwarder());
  f->impl_ = std::make_shared<Impl>(std::move(executor), std::move(dirs), std::move(emit), quiet);
  return f;
}

ChangeForwarder::~ChangeForwarder() = default;

void ChangeForwarder::send(std::vector<fs::path> paths, bool gone_folders) {
  // The handler owns a reference to the state, not to the ChangeForwarder, so a queued list is
  // still processed after the forwarder is gone. Lists posted before close are handled before it
  // on the strand.
  asio::post(impl_->strand, [impl = impl_, paths = std::move(paths), gone_folders]() mutable {
    impl->on_list(std::move(paths), gone_folders);
  });
}

void ChangeForwarder::close() {
  asio::post(impl_->strand, [impl = impl_] { impl->on_close(); });
}

// ---- watcher ------------------------------------------------------------------------------

FolderWatch::~FolderWatch() {
  watcher.reset();
  // A moved-from FolderWatch has a null forwarder, which is why it is checked: moving the struct
  // into the slot must not close the channel.
  if (forwarder) forwarder->close();
}

WatcherSlot& process_folder_watch() {
  // Never destroyed: the watcher lives as long as the process.
  static auto* slot = new WatcherSlot();
  return *slot;
}

WatcherSlot::Locked lock_watcher(WatcherSlot& slot) { return WatcherSlot::Locked(slot); }

void forward_fs_event(const platform::FsNotification& note, ChangeForwarder& channel) {
  if (!note.event) return;
  const platform::FsEvent& e = *note.event;
  if (e.kind == platform::FsEventKind::Access) return;
  // A folder moved in reports its files as created; one deleted or moved away reports only
  // itself, and the files it held have left the library.
  if (e.folder) {
    if (e.kind == platform::FsEventKind::Remove || e.kind == platform::FsEventKind::Rename) channel.send(e.paths, true);
    return;
  }
  channel.send(e.paths);
}

void start_folder_watcher(const WatchEnv& env, WatcherSlot& slot) {
  auto forwarder = ChangeForwarder::create(env.executor, env.dirs, env.emit_to_main, env.quiet);
  auto watcher = platform::DirWatcher::create(
      [forwarder](platform::FsNotification note) { forward_fs_event(note, *forwarder); }, env.watcher_options);
  if (!watcher) {
    util::applog::logger(kLogTarget)->error("fs watcher init failed: {}", watcher.error());
    return;
  }
  {
    auto locked = lock_watcher(slot);
    if (locked.slot()) return;  // already running
    FolderWatch fw;
    fw.watcher = std::move(*watcher);
    fw.forwarder = forwarder;
    locked.slot().emplace(std::move(fw));
  }
  // Called after the block above has released the lock, because it takes the same non-recursive
  // mutex itself.
  sync_watched_folders(env.dirs, slot);
}

void sync_watched_folders(const platform::AppDirs& dirs, WatcherSlot& slot) {
  const auto sources = settings::read_sources(dirs);
  const std::unordered_set<std::string> wanted(sources.begin(), sources.end());
  auto locked = lock_watcher(slot);
  if (!locked.slot()) return;
  FolderWatch& fw = *locked.slot();

  // Collected first and erased afterwards, since erasing from the set while iterating over it
  // would invalidate the iterator. With A and B watched and sources B and C, A is dropped, C is
  // added and B's watch continues undisturbed.
  std::vector<std::string> stale;
  for (const auto& f : fw.watched)
    if (!wanted.contains(f)) stale.push_back(f);
  for (const auto& f : stale) {
    (void)fw.watcher->unwatch(f);  // fails only for a folder that had no watch
    fw.watched.erase(f);
  }

  std::vector<std::string> fresh;
  for (const auto& f : wanted)
    if (!fw.watched.contains(f)) fresh.push_back(f);
  for (const auto& f : fresh) {
    std::error_code ec;
    if (!fs::is_directory(f, ec)) continue;
    // Recorded only on success, so a folder whose watch failed still counts as fresh at the next
    // sync.
    if (fw.watcher->watch_recursive(f)) fw.watched.insert(f);
  }
}

}  // namespace tolvane::media::watch
