/*
 * Each call makes a new AppState and returns its first owning pointer.
 */
#include "lib/app_state.hpp"

#include "index/app_state.hpp"

namespace tolvane::lib {

std::shared_ptr<index::db::AppState> new_app_state() { return std::make_shared<index::db::AppState>(); }

}  // namespace tolvane::lib
