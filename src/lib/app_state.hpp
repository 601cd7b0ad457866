// Creation of the one shared application state.
#pragma once

#include <memory>

#include "index/db.hpp"

namespace tolvane::lib {

// A new AppState with every cache empty.
std::shared_ptr<index::db::AppState> new_app_state();

}  // namespace tolvane::lib
