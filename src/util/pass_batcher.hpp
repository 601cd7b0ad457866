// Queries of one data set that share a pass over it: throughput is then bound by reading the
// data once, not by scoring it once per query.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvane::util {

// A query that finds no pass of its key running starts one at once, alone, so a lone query waits
// for nothing. Queries that arrive while a pass runs wait for it to end and then share the next
// one; that batch, while it waits, takes every newcomer too, so single passes cannot keep it
// waiting.
template <class Key, class Query, class Answer, class Hash = std::hash<Key>>
class PassBatcher {
 public:
  // `one(query)` answers one query alone; `many(queries)` answers several in one pass, in order.
  template <class One, class Many>
  Answer run(const Key& key, Query query, One&& one, Many&& many) {
    std::unique_lock l(mu_);
    if (!running_.contains(key) && !waiting_.contains(key)) {
      running_.insert(key);
      l.unlock();
      struct Done {
        PassBatcher& b;
        const Key& key;
        ~Done() { b.finish(key); }
      } done{*this, key};
      return one(std::move(query));
    }
    auto& slot = waiting_[key];
    const bool leader = !slot;
    if (leader) slot = std::make_shared<Pending>();
    std::shared_ptr<Pending> batch = slot;
    const std::size_t mine = batch->queries.size();
    batch->queries.push_back(std::move(query));
    if (leader) {
      cv_.wait(l, [&] { return !running_.contains(key); });
      running_.insert(key);
      waiting_.erase(key);  // closed: later arrivals start the batch after this one
      l.unlock();
      try {
        batch->answers = many(batch->queries);
      } catch (...) {
        batch->error = std::current_exception();
      }
      l.lock();
      shared_ += batch->queries.size() > 1 ? batch->queries.size() : 0;
      batch->done = true;
      running_.erase(key);
      cv_.notify_all();
    } else {
      cv_.wait(l, [&] { return batch->done; });
    }
    if (batch->error) std::rethrow_exception(batch->error);
    return std::move(batch->answers[mine]);
  }

  // How many queries so far were answered by a pass shared with others.
  std::uint64_t shared() {
    std::lock_guard l(mu_);
    return shared_;
  }

 private:
  struct Pending {
    std::vector<Query> queries;
    std::vector<Answer> answers;
    std::exception_ptr error;
    bool done = false;
  };
  void finish(const Key& key) {
    std::lock_guard l(mu_);
    running_.erase(key);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<Key, Hash> running_;
  std::unordered_map<Key, std::shared_ptr<Pending>, Hash> waiting_;
  std::uint64_t shared_ = 0;
};

}  // namespace tolvane::util
