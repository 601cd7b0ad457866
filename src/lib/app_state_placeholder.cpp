/*
 * Makes an AppState from the empty struct the second include completes.
 */
#include "lib/app_state.hpp"
#include "lib/app_state_placeholder.hpp"

namespace tolvane::lib {

std::shared_ptr<index::db::AppState> new_app_state() { return std::make_shared<index::db::AppState>(); }

}  // namespace tolvane::lib
