// Whether a process is still there, read from /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace tolvane::test {

// Alive means running or sleeping: a zombie waiting for a reaper has ended.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace tolvane::test
