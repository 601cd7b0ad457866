/*
 * Walks the arguments once, left to right, so a later project option replaces an earlier one.
 */
#include "app/launch.hpp"

namespace tolvane::app {

LaunchArgs parse_launch_args(std::span<const std::string> argv) {
  constexpr std::string_view kJoined = "--open-project=";
  LaunchArgs out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--open-project") {
      if (i + 1 < argv.size()) {
        // The increment consumes the value, so a "--headless" in that place is taken as the path.
        out.open_project = argv[++i];
      } else {
        out.open_project.reset();
      }
    } else if (a.size() > kJoined.size() && a.starts_with(kJoined)) {
      out.open_project = a.substr(kJoined.size());
    } else if (a == "--headless") {
      out.headless = true;
    }
  }
  return out;
}

}  // namespace tolvane::app
