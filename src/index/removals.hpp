// What folder and file removals took out of the library, so that a background pass that read
// its frames before a removal does not write rows for them afterwards. A removal records itself
// and deletes its rows while holding `mutex`; a pass tests and appends a batch while holding it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tolvane::index {

class RemovalLog {
 public:
  std::mutex mutex;
  // The current mark: removals recorded later are "since" it.
  std::uint64_t mark() const;
  // With `mutex` held.
  void record_folder(std::string root);
  void record_paths(const std::vector<std::string>& paths);
  // With `mutex` held: whether the rows of file `path` under library folder `source_root` were
  // removed after `since`.
  bool removed_since(std::uint64_t since, std::string_view path, std::string_view source_root) const;

 private:
  struct Entry {
    std::uint64_t generation;
    std::string root;
    std::unordered_set<std::string> paths;
  };
  mutable std::mutex marks_;
  std::uint64_t generation_ = 0;
  std::vector<Entry> entries_;
};

// The log of this process (one library per process).
RemovalLog& removal_log();

}  // namespace tolvane::index
