/*
 * Holds one open request between the code that queues it and the interface that takes it. The slot
 * is filled and unlocked before the event goes out, so a listener that reacts at once finds the
 * text there.
 */
#include "settings/pending_open.hpp"

#include <mutex>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "platform/events.hpp"
#include "shell/shell.hpp"

namespace tolvane::settings {
namespace {

std::mutex g_mu;
std::optional<std::string> PENDING_OPEN;

}  // namespace

void queue_open_project(std::string text) {
  {
    std::lock_guard lock(g_mu);
    PENDING_OPEN = text;
  }
  platform::shell::show_main_window();
  platform::events::emit("open-project", util::json(text));
}

std::optional<std::string> take_pending_open() {
  std::optional<std::string> out;
  {
    std::lock_guard lock(g_mu);
    out = std::move(PENDING_OPEN);
    // A moved-from optional still counts as filled; without the reset the next call would take a
    // leftover text.
    PENDING_OPEN.reset();
  }
  if (out) {
    util::applog::logger(util::log_target::kLibPendingOpen)->info("open request taken by the interface: {}", *out);
  }
  return out;
}

}  // namespace tolvane::settings
