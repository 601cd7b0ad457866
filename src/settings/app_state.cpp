#include "settings/app_state.hpp"

namespace tolvane::settings {

std::shared_ptr<AppState> new_app_state() { return std::make_shared<AppState>(); }

}  // namespace tolvane::settings
