// The one pending request to open a project (a project file path or a project id),
// filled by "--open-project", a second start and the local API, taken by the interface.
#pragma once

#include <optional>
#include <string>

namespace tolvane::settings {

// Replaces the pending request, shows and focuses the main window and emits "open-project"
// with the text to it.
void queue_open_project(std::string text);

// Takes the pending request out, leaving the slot empty.
std::optional<std::string> take_pending_open();

}  // namespace tolvane::settings
