// A compact byte trie for prefix searches over a large vocabulary (built once, read-only).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::platform::tokenizer {

class ByteTrie {
 public:
  // `entries`: distinct keys with their values; empty keys are ignored.
  explicit ByteTrie(std::vector<std::pair<std::string_view, uint32_t>> entries = {}) {
    std::sort(entries.begin(), entries.end());
    nodes_.push_back({});
    struct Task {
      uint32_t node;
      std::size_t lo, hi, depth;
    };
    std::vector<Task> tasks{{0, 0, entries.size(), 0}};
    while (!tasks.empty()) {
      Task t = tasks.back();
      tasks.pop_back();
      // Keys in [lo, hi) share their first `depth` bytes; the shortest may end here.
      if (t.lo < t.hi && entries[t.lo].first.size() == t.depth) {
        if (t.depth > 0) nodes_[t.node].value = static_cast<int64_t>(entries[t.lo].second);
        ++t.lo;
      }
      const auto first = static_cast<uint32_t>(edges_.size());
      std::size_t i = t.lo;
      while (i < t.hi) {
        const auto byte = static_cast<unsigned char>(entries[i].first[t.depth]);
        std::size_t j = i + 1;
        while (j < t.hi && static_cast<unsigned char>(entries[j].first[t.depth]) == byte) ++j;
        const auto child = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({});
        edges_.push_back({byte, child});
        tasks.push_back({child, i, j, t.depth + 1});
        i = j;
      }
      nodes_[t.node].first = first;
      nodes_[t.node].count = static_cast<uint16_t>(edges_.size() - first);
    }
  }

  // Calls fn(end, value) for each key that is a prefix of text[pos..], shortest first.
  template <class Fn>
  void prefixes(std::string_view text, std::size_t pos, Fn&& fn) const {
    uint32_t node = 0;
    for (std::size_t k = pos; k < text.size(); ++k) {
      const Node& n = nodes_[node];
      const auto byte = static_cast<unsigned char>(text[k]);
      const Edge* begin = edges_.data() + n.first;
      const Edge* end = begin + n.count;
      const Edge* e = std::lower_bound(begin, end, byte,
                                       [](const Edge& x, unsigned char b) { return x.byte < b; });
      if (e == end || e->byte != byte) return;
      node = e->child;
      if (nodes_[node].value >= 0) fn(k + 1, static_cast<uint32_t>(nodes_[node].value));
    }
  }

 private:
  struct Node {
    uint32_t first = 0;
    uint16_t count = 0;
    int64_t value = -1;
  };
  struct Edge {
    unsigned char byte;
    uint32_t child;
  };
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

}  // namespace tolvane::platform::tokenizer
