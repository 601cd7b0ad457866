// The sharing page, embedded at build time (the source is generated from ui/share/).
#pragma once

#include "shell/assets.hpp"

namespace tolvane::share {

const platform::shell::AssetTable& page_assets();

}  // namespace tolvane::share
