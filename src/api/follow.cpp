/*
 * Feeds library folders, one at a time, through `index_job_task`. Cut-off imports and
 * "source-changed" events both become `Work` items that `push` puts in the queue of a shared
 * `State`, and `drain` takes them out in order of arrival. The mutex guards the queue and the
 * running flag and is not held while a folder is worked on. Each item is checked against the
 * settings files before it runs, since it may have waited for long.
 */
#include "api/follow.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "api/jobs.hpp"
#include "platform/sleep.hpp"
#include "settings/session.hpp"
#include "settings/sources.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"

namespace tolvane::api {
namespace {

namespace rt = platform::runtime;

auto log() { return util::applog::logger(util::log_target::kApiLibrary); }

enum class Reason { Changed, ResumeScan, ResumeIndex };

struct Work {
  std::string folder;
  Reason reason;
};

bool listed_in(const std::vector<std::string>& folders, const std::string& folder) {
  const std::string key = folder_key(folder);
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return folder_key(f) == key; });
}

// A library folder: in sources.json, or in the session's folders as the page lists them.
bool library_folder(const platform::AppDirs& dirs, const std::string& folder) {
  if (listed_in(settings::read_sources(dirs), folder)) return true;
  auto session = settings::read_session(dirs);
  return session && listed_in(session->sources, folder);
}

// Whether the work still stands: a folder removed meanwhile (its pending entry goes with it)
// is left alone.
bool still_wanted(const platform::AppDirs& dirs, const Work& w) {
  if (w.reason == Reason::Changed) return listed_in(settings::read_sources(dirs), w.folder);
  const auto pending = settings::load_pending_imports(dirs);
  if (!pending.contains(w.folder)) return false;
  // A folder cut off during its scan may not be in the session yet, because `index_job_task`
  // writes it there only after the scan; so its pending entry alone is enough.
  return w.reason == Reason::ResumeScan || library_folder(dirs, w.folder);
}

}  // namespace

struct LibraryFollower::State : std::enable_shared_from_this<LibraryFollower::State> {
  ApiApp app;
  std::chrono::milliseconds retry;
  std::mutex mu;
  std::deque<Work> queue;
  bool running = false;

  State(ApiApp a, std::chrono::milliseconds r) : app(std::move(a)), retry(r) {}

  // Compares the folder alone, not the reason, so a folder waiting as a resumed import absorbs a
  // later change event.
  void push(Work w) {
    {
      std::lock_guard l(mu);
      const bool waiting =
          std::any_of(queue.begin(), queue.end(), [&](const Work& q) { return q.folder == w.folder; });
      if (!waiting) queue.push_back(std::move(w));
      if (running) return;
      running = true;
    }
    rt::spawn_task([self = shared_from_this()] { return drain(self); });
  }

  // The queue's folders one after another until it is empty; the state lives as long.
  static Task<void> drain(std::shared_ptr<State> self) {
    for (;;) {
      Work w;
      {
        std::lock_guard l(self->mu);
        if (self->queue.empty()) {
          // Cleared under the same lock that saw the queue empty: a `push` either comes before and
          // its folder is taken here, or comes after, sees false and starts a new `drain`.
          // Clearing it later could strand a folder.
          self->running = false;
          co_return;
        }
        w = std::move(self->queue.front());
        self->queue.pop_front();
      }
      co_await self->run(std::move(w));
    }
  }

  Task<void> run(Work w) {
    if (!still_wanted(app.dirs, w)) co_return;
    // One index job at a time: a folder waits for the running one (an import through the local
    // API, the tray or the window) to end.
    std::string id;
    for (;;) {
      const CreateJobResult created = create_job("index");
      if (const auto* ok = std::get_if<JobAccepted>(&created)) {
        id = ok->id;
        break;
      }
      co_await rt::sleep_for(retry);
    }
    // The folder is checked again because the wait above can be long. The job exists by now and
    // must be finished, or the kind "index" would stay busy and refuse later jobs.
    if (!still_wanted(app.dirs, w)) {
      finish_job(id, JobOutcome::failure(w.folder + " is no longer in the library."));
      co_return;
    }
    co_await index_job_task(app, w.folder, id);
  }
};

LibraryFollower::LibraryFollower(ApiApp app, std::chrono::milliseconds retry)
    : state_(std::make_shared<State>(std::move(app), retry)) {}

LibraryFollower::~LibraryFollower() {
  // Ends the subscription only: a running `drain` holds its own reference to the `State` and works
  // the queue to its end.
  if (listener_) platform::events::unlisten(listener_);
}

void LibraryFollower::resume_pending_imports() {
  const platform::AppDirs& dirs = state_->app.dirs;
  for (const auto& [folder, stage] : settings::load_pending_imports(dirs)) {
    const Work w{folder, stage == settings::PendingStage::Scan ? Reason::ResumeScan : Reason::ResumeIndex};
    if (!still_wanted(dirs, w)) continue;
    log()->info("resuming the import of {}, cut off while it was {}", folder,
                stage == settings::PendingStage::Scan ? "scanned" : "indexed");
    state_->push(w);
  }
}

void LibraryFollower::follow_folder_changes() {
  if (listener_) return;
  listener_ = platform::events::listen("source-changed", [state = state_](const util::json& payload) {
    if (payload.is_string()) state->push(Work{payload.get<std::string>(), Reason::Changed});
  });
}

}  // namespace tolvane::api
