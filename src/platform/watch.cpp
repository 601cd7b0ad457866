/*
 * Turns inotify events into notifications on one background thread, keeping maps from watch
 * descriptors to the folders they stand for. create() starts the thread, which polls, reads a
 * batch of events, updates the maps under `mu` and calls the handler once the lock is released.
 * watch_recursive() and unwatch() change the same maps from the caller's thread under the same
 * lock. A descriptor may serve several roots, or a root and a wait for a lost one, so it goes back
 * to the kernel only when neither map uses it.
 */
#include "platform/watch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "util/files.hpp"

namespace tolvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = util::log_target::kWatch;
// Adding a watch to a folder already watched replaces its mask, so tree watches and parent waits
// share this one and neither takes events from the other. IN_EXCL_UNLINK stops events for files
// that are unlinked but still open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

bool is_dir_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The character after the prefix must be a separator: "/a/bc" starts with "/a/b" but is not below
// it, while "/a/b/c" is. A top that ends in a slash, such as "/", needs no further one.
bool same_or_below(const fs::path& p, const fs::path& top) {
  const std::string& a = p.native();
  const std::string& b = top.native();
  if (a.size() < b.size() || a.compare(0, b.size(), b) != 0) return false;
  return a.size() == b.size() || a[b.size()] == '/' || (!b.empty() && b.back() == '/');
}

}  // namespace

struct DirWatcher::Impl {
  // One name of a watched folder: its path below a root, and that root's key.
  struct Name {
    fs::path path;
    std::string root;
    bool operator==(const Name&) const = default;
  };
  struct Root {
    fs::path path;
    bool active = false;
  };
  // Folders that could not be watched during one operation, for one log line.
  struct LimitNote {
    std::size_t skipped = 0;
    fs::path first;
  };

  Handler handler;
  Options options;
  int fd = -1;
  int stop_fd = -1;
  std::thread thread;

  mutable std::mutex mu;
  std::unordered_map<int, std::vector<Name>> tree;          // folders reported on
  std::unordered_map<int, std::vector<std::string>> lurk;  // parents waited on for lost roots
  std::unordered_set<int> held;
  // Keyed by the path text as given, so "/a" and "/a/" are two roots.
  std::map<std::string, Root> roots;

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // inotify_add_watch with the configured cap on distinct watches.
  int add_watch(const fs::path& path, uint32_t flags) {
    // The cap can be checked only after this call: for a folder already watched the kernel returns
    // the existing descriptor, which uses up nothing new.
    const int wd = ::inotify_add_watch(fd, path.c_str(), kMask | flags);
    if (wd < 0) return -1;
    if (!held.contains(wd)) {
      if (held.size() >= options.watch_limit) {
        ::inotify_rm_watch(fd, wd);
        errno = ENOSPC;
        return -1;
      }
      held.insert(wd);
    }
    return wd;
  }

  void release_if_unused(int wd) {
    auto t = tree.find(wd);
    if (t != tree.end() && !t->second.empty()) return;
    auto l = lurk.find(wd);
    if (l != lurk.end() && !l->second.empty()) return;
    if (t != tree.end()) tree.erase(t);
    if (l != lurk.end()) lurk.erase(l);
    if (held.erase(wd)) ::inotify_rm_watch(fd, wd);
  }

  template <class Pred>
  void drop_names(Pred pred) {
    std::vector<int> touched;
    for (auto& [wd, names] : tree) {
      const auto before = names.size();
      std::erase_if(names, pred);
      if (names.size() != before) touched.push_back(wd);
    }
    // Released after the loop, since release_if_unused() may erase from the map being walked.
    for (int wd : touched) release_if_unused(wd);
  }

  void drop_lurker(const std::string& root) {
    std::vector<int> touched;
    for (auto& [wd, rs] : lurk) {
      const auto before = rs.size();
      std::erase(rs, root);
      if (rs.size() != before) touched.push_back(wd);
    }
    for (int wd : touched) release_if_unused(wd);
  }

  // Watches `path` and the folders below it for `root`; with `report`, every entry found is
  // reported as created (the folder just appeared, so its contents are new).
  bool add_tree(const fs::path& path, const std::string& root, bool is_root, bool report, std::vector<FsNotification>& out,
                LimitNote& limit, int* error = nullptr) {
    // The watch goes in before the folder is listed, so an entry made in between shows up in the
    // listing, as an event, or as both. Links are followed for the root alone, which keeps a link
    // to a parent folder from causing endless recursion.
    const int wd = add_watch(path, IN_ONLYDIR | (is_root ? 0u : static_cast<uint32_t>(IN_DONT_FOLLOW)));
    if (wd < 0) {
      const int err = errno;
      if (error) *error = err;
      if (err == ENOSPC) {
        if (limit.skipped++ == 0) limit.first = path;
      }
      return false;
    }
    auto& names = tree[wd];
    const Name name{path, root};
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);

    DIR* d = ::opendir(path.c_str());
    if (!d) return true;
    std::vector<fs::path> subdirs;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      fs::path child = path / e->d_name;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (report) out.push_back(FsNotification{FsEvent{FsEventKind::Create, {child}}, {}});
      if (type == DT_DIR) subdirs.push_back(std::move(child));
    }
    ::closedir(d);
    // Runs after closedir(), so a deep tree does not hold one open directory per level. Failures
    // below are not passed up: the root stays watched, and only ENOSPC is counted for the log.
    for (const auto& s : subdirs) add_tree(s, root, false, report, out, limit);
    return true;
  }

  void log_limit(const LimitNote& limit) {
    if (limit.skipped == 0) return;
    util::applog::logger(kLogTarget)
        ->warn("inotify watch limit reached: {} folder(s) from {} on are not watched (fs.inotify.max_user_watches)",
               limit.skipped, limit.first.string());
  }

  // A root's folder is gone: forget its tree and wait for it to come back.
  void lose_root(const std::string& key, std::vector<FsNotification>& out, LimitNote& limit) {
    auto it = roots.find(key);
    if (it == roots.end()) return;
    // Must be cleared before relurk(), which returns at once for an active root.
    it->second.active = false;
    drop_names([&](const Name& n) { return n.root == key; });
    relurk(key, out, limit);
  }

  static fs::path nearest_existing_parent(const fs::path& root) {
    for (fs::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
      if (is_dir_following_links(p)) return p;
      if (p == p.parent_path()) break;
    }
    return {};
  }

  // Watches a lost root again when it exists, else waits on its nearest existing parent. The
  // folders on the way may be made while this runs, so after each watch the search is repeated
  // until it stands still.
  void relurk(const std::string& key, std::vector<FsNotification>& out, LimitNote& limit) {
    auto it = roots.find(key);
    if (it == roots.end() || it->second.active) {
      drop_lurker(key);
      return;
    }
    const fs::path root = it->second.path;
    // With root /a/b/c and only /a present, the wait is on /a; once /a/b appears, its event leads
    // back here and the wait moves to /a/b. The attempt count bounds the loop when folders keep
    // appearing and vanishing.
    for (int attempt = 0; attempt < 64; ++attempt) {
      drop_lurker(key);
      if (is_dir_following_links(root)) {
        if (add_tree(root, key, true, true, out, limit)) {
          it->second.active = true;
          out.push_back(FsNotification{FsEvent{FsEventKind::Create, {root}}, {}});
        }
        return;
      }
      const fs::path parent = nearest_existing_parent(root);
      if (parent.empty()) return;
      const int wd = add_watch(parent, IN_ONLYDIR);
      if (wd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) continue;  // that parent just went; look again
        if (err == ENOSPC && limit.skipped++ == 0) limit.first = root;
        return;
      }
      lurk[wd].push_back(key);
      // Looks again now that the watch is in place: a folder made before it raised no event here.
      if (!is_dir_following_links(root) && nearest_existing_parent(root) == parent) return;
    }
  }

  void process(const inotify_event* ev, std::vector<FsNotification>& out, LimitNote& limit) {
    const uint32_t mask = ev->mask;
    // An overflow event belongs to no folder (its descriptor is -1), so it is reported and nothing
    // is looked up.
    if (mask & IN_Q_OVERFLOW) {
      util::applog::logger(kLogTarget)->warn("inotify event queue overflowed; some changes were not seen");
      out.push_back(FsNotification{std::nullopt, "inotify event queue overflowed"});
      return;
    }
    const int wd = ev->wd;
    const std::string name = ev->len ? std::string(ev->name) : std::string();
    const bool is_dir = mask & IN_ISDIR;

    if (!name.empty()) {
      FsEventKind kind = FsEventKind::Other;
      if (mask & IN_CREATE) kind = FsEventKind::Create;
      else if (mask & IN_DELETE) kind = FsEventKind::Remove;
      else if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) kind = FsEventKind::Rename;
      else if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) kind = FsEventKind::Modify;

      auto t = tree.find(wd);
      if (t != tree.end() && !t->second.empty()) {
        // A copy, because add_tree() and drop_names() below change the lists in `tree`. Nested
        // roots such as /a and /a/b give one folder two names with the same path, which the event
        // then lists once.
        const std::vector<Name> names = t->second;
        FsEvent event{kind, {}, is_dir};
        for (const auto& n : names) {
          fs::path p = n.path / name;
          if (std::find(event.paths.begin(), event.paths.end(), p) == event.paths.end()) event.paths.push_back(p);
        }
        out.push_back(FsNotification{std::move(event), {}});
        if (is_dir && (mask & (IN_CREATE | IN_MOVED_TO)))
          for (const auto& n : names) add_tree(n.path / name, n.root, false, true, out, limit);
        // A folder moved within the tree loses its old paths here and gets the new ones from the
        // IN_MOVED_TO event that follows.
        if (is_dir && (mask & (IN_DELETE | IN_MOVED_FROM)))
          for (const auto& n : names) {
            const fs::path gone = n.path / name;
            drop_names([&](const Name& x) { return x.root == n.root && same_or_below(x.path, gone); });
          }
      }
      // Any new entry triggers the retry, whatever its name; relurk() checks whether the root or a
      // nearer parent now exists.
      if (mask & (IN_CREATE | IN_MOVED_TO)) {
        auto l = lurk.find(wd);
        if (l != lurk.end()) {
          const std::vector<std::string> waiting = l->second;
          for (const auto& key : waiting) relurk(key, out, limit);
        }
      }
    }

    // Only roots matter here: a moved folder below a root is handled through its parent's
    // IN_MOVED_FROM. The keys are collected first because lose_root() edits the list being read.
    if (mask & IN_MOVE_SELF) {
      auto t = tree.find(wd);
      if (t != tree.end()) {
        std::vector<std::string> lost;
        for (const auto& n : t->second) {
          auto r = roots.find(n.root);
          if (r != roots.end() && r->second.path == n.path) lost.push_back(n.root);
        }
        for (const auto& key : lost) lose_root(key, out, limit);
      }
    }
    if (mask & IN_IGNORED) {
      // The kernel dropped this watch (its folder was deleted or its file system unmounted).
      std::vector<Name> names;
      std::vector<std::string> waiting;
      if (auto t = tree.find(wd); t != tree.end()) {
        names = std::move(t->second);
        tree.erase(t);
      }
      if (auto l = lurk.find(wd); l != lurk.end()) {
        waiting = std::move(l->second);
        lurk.erase(l);
      }
      // The kernel has already freed the descriptor, so it is forgotten without
      // inotify_rm_watch(). The same event also follows the watcher's own removals, and then the
      // maps hold nothing for it.
      held.erase(wd);
      for (const auto& n : names) {
        auto r = roots.find(n.root);
        if (r != roots.end() && r->second.active && r->second.path == n.path) lose_root(n.root, out, limit);
      }
      for (const auto& key : waiting) relurk(key, out, limit);
    }
  }

  // Reads and handles everything queued; the notifications are delivered unlocked.
  void drain() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<FsNotification> out;
      {
        std::lock_guard lock(mu);
        LimitNote limit;
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          process(ev, out, limit);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        log_limit(limit);
      }
      // Outside the lock, so the handler may call watch_recursive() or unwatch() without
      // deadlocking on `mu`. It must not destroy the watcher, whose destructor joins this very
      // thread.
      for (auto& note : out) handler(std::move(note));
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Comes before the look at the stop signal, so events queued by then are still delivered.
      // The descriptor is non-blocking, so draining an empty queue returns at once.
      drain();
      if (fds[1].revents & POLLIN) return;
    }
  }
};

DirWatcher::DirWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DirWatcher>> DirWatcher::create(Handler handler, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return fail("inotify_init1: " + util::errno_text(errno));
  impl->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->stop_fd < 0) return fail("eventfd: " + util::errno_text(errno));
  // The thread keeps this raw address, which stays valid when the unique_ptr moves into the
  // DirWatcher. It is started last, when the handler and both descriptors are set.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the watcher thread: ") + e.what());
  }
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(impl)));
}

DirWatcher::~DirWatcher() {
  const uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);  // fails only on a counter overflow, already woken
  // The join must come before impl_ is destroyed, since the thread uses its descriptors and maps.
  if (impl_->thread.joinable()) impl_->thread.join();
}

Status DirWatcher::watch_recursive(const fs::path& root) {
  std::vector<FsNotification> out;
  Impl::LimitNote limit;
  std::lock_guard lock(impl_->mu);
  const std::string key = root.native();
  if (auto it = impl_->roots.find(key); it != impl_->roots.end()) {
    // An active root is left as it is. A lost one drops its wait and is tried now; if that fails
    // it is forgotten, not waited for.
    if (it->second.active) return {};
    impl_->drop_lurker(key);
    impl_->roots.erase(it);
  }
  int err = 0;
  if (!impl_->add_tree(root, key, true, false, out, limit, &err)) {
    impl_->log_limit(limit);
    return fail(root.string() + ": " + util::errno_text(err));
  }
  impl_->log_limit(limit);
  // The lock taken above keeps the thread from handling events of the new watches before the root
  // is recorded.
  impl_->roots[key] = Impl::Root{root, true};
  return {};
}

Status DirWatcher::unwatch(const fs::path& root) {
  std::lock_guard lock(impl_->mu);
  const std::string key = root.native();
  auto it = impl_->roots.find(key);
  if (it == impl_->roots.end()) return fail(root.string() + ": not watched");
  impl_->roots.erase(it);
  impl_->drop_names([&](const Impl::Name& n) { return n.root == key; });
  impl_->drop_lurker(key);
  return {};
}

std::size_t DirWatcher::watch_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held.size();
}

}  // namespace tolvane::platform
