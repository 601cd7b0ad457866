#include "settings/app_state.hpp"

namespace tolvane::index::db {

std::shared_ptr<AppState> new_app_state() { return std::make_shared<AppState>(); }

}  // namespace tolvane::index::db
