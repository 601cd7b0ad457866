// The one shared application state: lazily filled, mutex-guarded caches and the index lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "settings/text_rows.hpp"
#include "inference/models.hpp"
#include "util/async_mutex.hpp"
#include "util/result.hpp"

namespace tolvane::platform::vecdb {
class Connection;
}

namespace tolvane::settings {

class TextVecMap;  // settings/text_vectors.hpp

// One cache slot: a shared, reference-counted value or nothing. Users take a reference under
// the lock and work with it unlocked; emptying the slot drops only the slot's reference.
template <class T>
class CacheSlot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard l(mu_);
    return value_;
  }
  void set(std::shared_ptr<T> v) {
    std::lock_guard l(mu_);
    value_ = std::move(v);
  }
  // Empties the slot; the dropped reference is let go after the lock, so a large value is not
  // freed while users wait. A get_or_fill build running meanwhile is answered but not kept.
  void clear() {
    std::shared_ptr<T> dropped;
    std::lock_guard l(mu_);
    dropped = std::move(value_);
    ++clears_;
  }

  // The cached value, or a new one from `build()`, run with no lock held. Users that come while
  // a build runs wait for it and take what it stored; when it stored nothing they build in
  // turn. A failure caches nothing, and neither does a build during which the slot was emptied:
  // it may have read what the emptying writer replaced.
  template <class Build>
  Result<std::shared_ptr<T>> get_or_fill(Build&& build) {
    std::unique_lock l(mu_);
    filled_.wait(l, [&] { return value_ || !filling_; });
    if (value_) return value_;
    filling_ = true;
    const std::uint64_t clears = clears_;
    l.unlock();
    struct Done {
      CacheSlot& slot;
      ~Done() {
        std::lock_guard l(slot.mu_);
        slot.filling_ = false;
        slot.filled_.notify_all();
      }
    } done{*this};
    Result<std::shared_ptr<T>> made = build();
    if (made) {
      std::lock_guard stored(mu_);
      if (clears_ == clears) value_ = *made;
    }
    return made;
  }

  // For a slot whose fill must run under the lock (the image–text model: concurrent first
  // users wait and then all receive the one loaded value).
  std::mutex& mutex() const { return mu_; }
  std::shared_ptr<T>& value_locked() { return value_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
  std::uint64_t clears_ = 0;
  bool filling_ = false;  // a get_or_fill build runs
  std::condition_variable filled_;
};

// State that a layer above keeps with an AppState (the loaded image–text model, what was
// computed with it). This layer knows it only as something to tell of a model change.
class AttachedState {
 public:
  virtual ~AttachedState() = default;
  // The selected image–text model changed: what the previous one made is dropped.
  virtual void model_changed() = 0;
};

struct AppState {
  CacheSlot<platform::vecdb::Connection> db;
  // Rows of the text tables for text search, each emptied by the writers of its table.
  CacheSlot<const std::vector<SpeechRow>> speech_rows;
  CacheSlot<const std::vector<TextRow>> caption_rows;
  CacheSlot<const std::vector<TextRow>> ocr_rows;
  // Text key → vector of the `textvec` table, emptied by the text-vector pass after it appends.
  CacheSlot<const TextVecMap> text_vectors;
  // Held for a whole indexing pass or folder removal; waiters suspend, they don't block.
  util::AsyncMutex index_lock;
  // Cancel flags of running model downloads, by model id.
  inference::models::DownloadCancels download_cancels;

  // The one `T` (an AttachedState) of this state, made on first use and kept as long as it.
  template <class T>
  T& attached() {
    static_assert(std::is_base_of_v<AttachedState, T>);
    std::lock_guard l(attached_mu_);
    for (auto& [type, s] : attached_)
      if (type == std::type_index(typeid(T))) return static_cast<T&>(*s);
    attached_.emplace_back(std::type_index(typeid(T)), std::make_unique<T>());
    return static_cast<T&>(*attached_.back().second);
  }
  // Tells every attached state, in the order they were made, that the selected model changed.
  void model_changed();

 private:
  std::mutex attached_mu_;
  std::vector<std::pair<std::type_index, std::unique_ptr<AttachedState>>> attached_;
};

// A new AppState with every cache empty.
std::shared_ptr<AppState> new_app_state();

// Whether the program runs without its window; set once by the setup step, before any task
// that reads it starts.
inline std::atomic<bool> HEADLESS_MODE{false};

}  // namespace tolvane::settings
