// Test helper: starts `sleep 60` through the process layer from a thread that then ends, prints
// the sleeper's pid and waits to be killed. Usage: tolvane_test_spawner
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "platform/process.hpp"

int main() {
  std::unique_ptr<tolvane::platform::Child> sleeper;
  std::thread([&] {
    auto c = tolvane::platform::Child::spawn({.options = {.argv = {"sleep", "60"}}});
    if (c.ok()) sleeper = std::move(*c);
  }).join();
  if (!sleeper) return 1;
  std::printf("%d\n", static_cast<int>(sleeper->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
