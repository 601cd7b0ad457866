// The built interface, embedded at build time (the source is generated from ui/).
#pragma once

#include "shell/assets.hpp"

namespace tolvane::app {

const platform::shell::AssetTable& embedded_assets();

}  // namespace tolvane::app
