#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/runtime.hpp"

namespace tolvane::platform::runtime {
namespace {

// Named callables that own non-trivial values reach the blocking pool intact (see blocking()).
TEST(Blocking, CallablesWithCopiedCapturesRunAndAnswer) {
  std::promise<std::string> done;
  const std::string word = "a value long enough to live on the heap, not in the string's buffer";
  spawn_task([&]() -> Task<void> {
    auto copy_fn = [word] { return word + "!"; };
    std::string out = co_await blocking(copy_fn);
    std::vector<std::string> list{word, word};
    auto count = [list] { return list.size(); };
    EXPECT_EQ(co_await blocking(count), 2u);
    done.set_value(out);
  });
  EXPECT_EQ(done.get_future().get(), word + "!");
}

}  // namespace
}  // namespace tolvane::platform::runtime
