// Runs a coroutine task on the shared runtime and waits for its result (tests only).
#pragma once

#include <future>

#include "platform/runtime.hpp"

namespace tolvane::test {

template <class T>
T run_task(platform::runtime::Task<T> task) {
  std::promise<T> done;
  platform::runtime::spawn_task([&, t = std::move(task)]() mutable -> platform::runtime::Task<void> {
    done.set_value(co_await std::move(t));
  });
  return done.get_future().get();
}

}  // namespace tolvane::test
