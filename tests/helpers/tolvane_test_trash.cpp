// Test helper: moves each PATH to the trash and prints "ok" or the failure text per line.
// Run with XDG_DATA_HOME set, so the trash folder is a private one.
// Usage: tolvane_test_trash PATH...
#include <cstdio>

#include "platform/trash.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto st = tolvane::platform::trash::move_to_trash(argv[i]);
    std::printf("%s\n", st ? "ok" : ("error: " + st.error()).c_str());
  }
  return 0;
}
