#include "index/removals.hpp"

#include "index/captions.hpp"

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

Status write_live_text_rows(std::uint64_t removals_seen, platform::vecdb::Table& table, std::vector<FrameText>& rows) {
  RemovalLog& removed = removal_log();
  std::lock_guard removing(removed.mutex);
  std::erase_if(rows, [&](const FrameText& r) { return removed.removed_since(removals_seen, r.path, r.source_root); });
  return write_text_rows(table, rows);
}

}  // namespace tolvane::index
