// The vectors of recent query texts under one loaded model, so that a repeated query (paging,
// a changed filter, the same words typed again) skips the model's run.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::search {

// At most kMax entries, the least recently used dropped first. Entries belong to one model:
// another model empties the cache. The model is held weakly, so a model loaded later at the
// same address is still another.
template <class Model>
class QueryVectors {
 public:
  static constexpr std::size_t kMax = 256;

  std::optional<std::vector<float>> find(const std::shared_ptr<const Model>& model, std::string_view text) {
    std::lock_guard l(mu_);
    if (!same_model(model)) return std::nullopt;
    auto it = entries_.find(std::string(text));
    if (it == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
  }

  void put(const std::shared_ptr<const Model>& model, std::string_view text, std::vector<float> vector) {
    std::lock_guard l(mu_);
    if (!same_model(model)) {
      entries_.clear();
      order_.clear();
      owner_ = model;
    }
    std::string key(text);
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.first = std::move(vector);
      order_.splice(order_.begin(), order_, it->second.second);
      return;
    }
    if (entries_.size() >= kMax) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    entries_.emplace(std::move(key), std::make_pair(std::move(vector), order_.begin()));
  }

  // The cached vector of `text`, else what `make(text)` gives (a Result or an optional of a
  // vector), kept when it holds one. Two callers missing at once both run `make`.
  template <class Make>
  auto find_or_make(const std::shared_ptr<const Model>& model, std::string_view text, Make&& make)
      -> decltype(make(text)) {
    if (auto known = find(model, text)) return std::move(*known);
    auto made = make(text);
    if (made) put(model, text, *made);
    return made;
  }

  std::size_t size() {
    std::lock_guard l(mu_);
    return entries_.size();
  }

 private:
  bool same_model(const std::shared_ptr<const Model>& model) const {
    return !owner_.expired() && !owner_.owner_before(model) && !model.owner_before(owner_);
  }

  std::mutex mu_;
  std::weak_ptr<const Model> owner_;
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string, std::pair<std::vector<float>, std::list<std::string>::iterator>> entries_;
};

}  // namespace tolvane::search
