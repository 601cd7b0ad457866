// Shared pieces of the local API tests: running a task to its end, hits and fake backends.
#pragma once

#include <future>
#include <map>
#include <string>
#include <utility>

#include "api/library.hpp"
#include "platform/runtime.hpp"

namespace tolvane::test {

// Runs a task on the shared runtime and waits for its value.
template <class T>
T run_task(platform::runtime::Task<T> task) {
  std::promise<T> done;
  auto fut = done.get_future();
  boost::asio::co_spawn(
      platform::runtime::shared().executor(),
      [&]() -> platform::runtime::Task<void> { done.set_value(co_await std::move(task)); }, boost::asio::detached);
  return fut.get();
}

inline index::Shot hit(std::string id, std::string path, float score, std::string thumb = "") {
  index::Shot s;
  s.id = std::move(id);
  s.path = std::move(path);
  s.score = score;
  s.thumb = std::move(thumb);
  s.kind = "clip";
  return s;
}

// A search backend answering from tables: phrases, per-phrase semantic results, text results.
struct FakeSearch {
  std::vector<std::string> phrases;
  std::map<std::string, Result<api::Shots>> semantic;  // absent phrase: empty list
  Result<api::Shots> text = api::Shots{};

  api::SearchBackend backend() const {
    api::SearchBackend b;
    auto self = std::make_shared<FakeSearch>(*this);
    b.shot_phrases = [self](std::string) -> platform::runtime::Task<std::vector<std::string>> {
      co_return self->phrases;
    };
    b.semantic_search = [self](std::string q, std::uint64_t, std::optional<std::string>)
        -> platform::runtime::Task<Result<api::Shots>> {
      auto it = self->semantic.find(q);
      if (it == self->semantic.end()) co_return api::Shots{};
      co_return it->second;
    };
    b.text_search = [self](std::string, std::uint64_t, std::optional<std::string>)
        -> platform::runtime::Task<Result<api::Shots>> { co_return self->text; };
    return b;
  }
};

}  // namespace tolvane::test
