/*
 * Numbers each removal with a rising counter. A pass takes mark() before it reads its frames, then
 * asks removed_since() whether a newer entry covers a file.
 */
#include "index/removals.hpp"

namespace tolvane::index {

std::uint64_t RemovalLog::mark() const {
  std::lock_guard l(marks_);
  return generation_;
}

void RemovalLog::record_folder(std::string root) {
  std::lock_guard l(marks_);
  entries_.push_back({++generation_, std::move(root), {}});
}

void RemovalLog::record_paths(const std::vector<std::string>& paths) {
  std::lock_guard l(marks_);
  entries_.push_back({++generation_, {}, {paths.begin(), paths.end()}});
}

bool RemovalLog::removed_since(std::uint64_t since, std::string_view path, std::string_view source_root) const {
  std::lock_guard l(marks_);
  // Entries lie in ascending generation, so the backward walk can stop at the first one not newer
  // than the mark.
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->generation > since; ++it) {
    if (!it->root.empty() && it->root == source_root) return true;
    if (it->paths.contains(std::string(path))) return true;
  }
  return false;
}

RemovalLog& removal_log() {
  static RemovalLog log;
  return log;
}

}  // namespace tolvane::index
