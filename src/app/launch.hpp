// The command line of the desktop program and the process-wide start-up flags.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tolvane::app {

struct LaunchArgs {
  std::optional<std::string> open_project;
  bool headless = false;
};

// Reads an argument list whose first element is the program path (skipped):
// "--open-project <path>" (the next argument whatever it is; as the last argument it clears an
// earlier path), "--open-project=<path>" (ignored when the path is empty), "--headless"; every
// other argument is ignored.
LaunchArgs parse_launch_args(std::span<const std::string> argv);

}  // namespace tolvane::app
