// The tray icon of headless mode (an application indicator) and its menu.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tolvane::platform::shell {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
};

// Builds the tray icon with its menu, on the GUI thread. `icon_rgba` (32 × 32) may be empty.
// `on_item` gets the id of a chosen item, on the GUI thread.
Status install_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                    const std::vector<std::uint8_t>& icon_rgba, std::function<void(const std::string&)> on_item);

// Changes the label of one menu item; any thread.
void set_tray_item_label(const std::string& id, const std::string& label);

}  // namespace tolvane::platform::shell
