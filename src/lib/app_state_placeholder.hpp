// Temporary: a complete AppState until the library store defines its fields. Only
// app_state_placeholder.cpp includes this; delete both once index/db.hpp defines AppState.
#pragma once

#include "index/db.hpp"

namespace tolvane::index::db {
struct AppState {};
}  // namespace tolvane::index::db
