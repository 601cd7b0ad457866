/*
 * Carries tray work between the GUI thread and the other threads. A menu event either calls the
 * shell directly or spawns a coroutine that picks a folder on the blocking pool and hands it to
 * the installed starter. Status texts go the other way, as label changes queued to the GUI thread.
 * One mutex guards the status slot and another the starter; until a starter is installed, a picked
 * folder starts no job.
 */
#include "api/tray.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "media/media.hpp"
#include "shell/file_scope.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "platform/events.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace tolvane::api {
namespace {

std::mutex g_tray_mu;
TrayStatusSlot g_tray_slot;
// Raised only with g_tray_mu held, but read on the GUI thread without that lock, hence atomic.
std::atomic<std::uint64_t> g_status_seq{0};

std::mutex g_starter_mu;
IndexJobStarter g_starter;

// Returns a copy, so the starter runs outside the lock and a replacement installed meanwhile does
// not disturb it.
IndexJobStarter current_starter() {
  std::lock_guard lock(g_starter_mu);
  return g_starter;
}

}  // namespace

TrayStatusSlot& TrayLock::slot() { return slot_; }

TrayLock lock_tray() { return TrayLock(g_tray_mu, g_tray_slot); }

void set_tray_status(std::string_view text) {
  auto held = lock_tray();
  if (!held.slot().item_id) return;
  const std::uint64_t seq = ++g_status_seq;
  std::string label = "Tolvane: " + std::string(text);
  std::string id = *held.slot().item_id;
  // Queued in lock order; an older change that runs after a newer one is skipped.
  platform::shell::run_on_main([seq, id = std::move(id), label = std::move(label)] {
    // If changes 7 and 8 are both queued before either runs, the callback of 7 reads 8 and
    // returns, so only the label of 8 is set.
    if (g_status_seq.load() != seq) return;
    platform::shell::set_tray_item_label(id, label);
  });
}

void set_index_job_starter(IndexJobStarter starter) {
  std::lock_guard lock(g_starter_mu);
  g_starter = std::move(starter);
}

IndexJobStarter registry_index_job_starter(ApiApp app) {
  return [app = std::move(app)](const std::string& folder) -> IndexJobStart {
    // A folder that cannot be resolved is passed on as it came, so start_index_job is still called
    // and gives the answer.
    auto resolved = resolve_folder(folder);
    const CreateJobResult r = start_index_job(app, resolved ? *resolved : folder);
    if (const auto* refused = std::get_if<JobRefused>(&r)) return {true, refused->running_id};
    return {false, std::get<JobAccepted>(r).id};
  };
}

platform::runtime::Task<void> tray_add_folder(std::function<std::optional<std::string>()> pick,
                                              IndexJobStarter start_index_job) {
  auto folder = co_await platform::runtime::blocking([&] { return pick(); });
  if (!folder || !start_index_job) co_return;
  const IndexJobStart started = start_index_job(*folder);
  if (started.refused)
    util::applog::logger(util::log_target::kApiTray)->info("indexing already running: {}", started.job_id);
}

void on_tray_menu_event(const std::string& id) {
  if (id == "add") {
    platform::runtime::spawn_task([]() -> platform::runtime::Task<void> {
      // Named first: g++ 12 mishandles temporaries inside a co_await expression.
      std::function<std::optional<std::string>()> pick = pick_folder_blocking;
      IndexJobStarter starter = current_starter();
      co_await tray_add_folder(std::move(pick), std::move(starter));
    });
  } else if (id == "open") {
    platform::shell::show_main_window();
  } else if (id == "quit") {
    platform::shell::quit();
  }
}

std::optional<std::string> pick_folder_blocking() {
  // No event loop, no dialog: answered as cancelled rather than waiting for ever.
  if (!platform::shell::gui_loop_running()) return std::nullopt;
  // Shared with the dialog's callback, because the wait below can give up while the dialog may
  // still deliver its paths later.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto answer = done->get_future();
  platform::shell::run_on_main([done] {
    // A dialog of its own, without an owner window (the main window may be hidden).
    platform::shell::file_dialog(
        false, true, false, "", "", {}, [done](std::vector<std::string> paths) { done->set_value(std::move(paths)); },
        /*owned=*/false);
  });
  while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (!platform::shell::gui_loop_running()) return std::nullopt;  // the loop ended first
  }
  const auto paths = answer.get();
  if (paths.empty()) return std::nullopt;
  const std::filesystem::path folder(paths.front());
  platform::shell::file_scope::allow_folder(folder, /*persist=*/true);
  return media::lossy_utf8(paths.front());
}

}  // namespace tolvane::api
