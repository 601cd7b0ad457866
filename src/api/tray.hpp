// The tray of headless mode: its menu handler, "Add Folder…" (pick a folder, start an
// indexing job) and the status line that long jobs rewrite.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/library.hpp"
#include "settings/app_state.hpp"
#include "platform/runtime.hpp"

namespace tolvane::api {

// The tray's status item: the id of its menu item once the setup step stored it.
struct TrayStatusSlot {
  std::optional<std::string> item_id;
};

class TrayLock {
 public:
  TrayStatusSlot& slot();
  TrayLock(std::mutex& mu, TrayStatusSlot& slot) : lock_(mu), slot_(slot) {}

 private:
  std::unique_lock<std::mutex> lock_;
  TrayStatusSlot& slot_;
};

// Locks the process-wide status slot.
TrayLock lock_tray();

// Sets the status line to "Tolvane: " + text; nothing when no status item is stored (window
// mode). The label change is queued to the GUI thread without waiting for it, so no caller
// waits on the GUI thread while holding the slot's lock; among racing callers the one that took
// the lock last wins.
void set_tray_status(std::string_view text);

// Whatever starts an indexing job for a folder: the new job's id, or the running job's id as a
// refusal.
struct IndexJobStart {
  bool refused = false;
  std::string job_id;
};
using IndexJobStarter = std::function<IndexJobStart(const std::string& folder)>;

// Installs the starter used by "Add Folder…" (start-up wires the job registry's).
void set_index_job_starter(IndexJobStarter starter);

// The starter of the running application: `start_index_job` of the local API with its
// application handle (a job in the registry, the scan, the session, "library-changed"). The
// picked folder is resolved the way POST /v1/sources resolves it.
IndexJobStarter registry_index_job_starter(ApiApp app);

// The menu's handler: "open", "add", "quit"; anything else is ignored.
void on_tray_menu_event(const std::string& id);

// "Add Folder…": the folder dialog on the blocking pool, then `start_index_job`.
platform::runtime::Task<void> tray_add_folder(std::function<std::optional<std::string>()> pick,
                                              IndexJobStarter start_index_job);

// The folder picker of "Add Folder…" and of the window: shows the folder dialog on the GUI
// thread and waits for it (never call it there). The chosen folder joins the file-access scope
// (persisted); a name that is not valid UTF-8 is answered with U+FFFD in place of the bad
// bytes. Nothing when cancelled.
std::optional<std::string> pick_folder_blocking();

}  // namespace tolvane::api
