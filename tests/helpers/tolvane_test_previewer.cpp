// Test helper: makes the playback proxy of SOURCE in the local data folder under ROOT, as the
// preview_proxy command does, and prints its path or the failure text.
// Usage: tolvane_test_previewer ROOT SOURCE
#include <cstdio>

#include "export/preview.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto r = tolvane::exporter::preview_transcode(tolvane::platform::AppDirs::rooted(argv[1]), argv[2]);
  std::printf("%s\n", r ? r->c_str() : ("error: " + r.error()).c_str());
  return r ? 0 : 1;
}
