// A small tmpfs mounted over a folder for the life of the object (tests only; needs the right to
// mount, `mounted` says whether it worked).
#pragma once

#include <sys/mount.h>

#include <filesystem>

namespace tolvane::test {

struct SmallFs {
  std::filesystem::path dir;
  bool mounted = false;
  SmallFs(std::filesystem::path d, const char* options, unsigned long flags = 0) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options) == 0;
  }
  ~SmallFs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
};

}  // namespace tolvane::test
