// The desktop program's entry point.
#include <cstdio>

#include "applog.hpp"
#include "build_config.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"

int main() {
  tolvane::platform::ignore_sigpipe();
  tolvane::applog::init(tolvane::platform::log_dir());
  tolvane::applog::logger("tolvane_lib")->info("Tolvane {} starting", tolvane::build::kVersion);
  std::puts("Tolvane is under construction: the desktop window is not built yet.");
  tolvane::applog::flush();
  return 0;
}
