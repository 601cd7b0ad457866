#include "settings/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tolvane::settings {
namespace {

TEST(CacheSlot, AValueBuiltWhileTheSlotWasEmptiedIsAnsweredButNotKept) {
  CacheSlot<const std::string> slot;
  int builds = 0;
  auto fill = [&](bool emptied_meanwhile) {
    return slot.get_or_fill([&]() -> Result<std::shared_ptr<const std::string>> {
      ++builds;
      // A writer empties the slot while the table is read: what was read may be out of date.
      if (emptied_meanwhile) slot.clear();
      return std::make_shared<const std::string>("read " + std::to_string(builds));
    });
  };
  EXPECT_EQ(*fill(true).value(), "read 1");
  EXPECT_FALSE(slot.get());
  EXPECT_EQ(*fill(false).value(), "read 2");
  EXPECT_EQ(*fill(false).value(), "read 2");  // kept
  EXPECT_EQ(builds, 2);
  slot.clear();
  EXPECT_EQ(*fill(false).value(), "read 3");
}

TEST(CacheSlot, UsersThatComeDuringABuildTakeItsValueOrBuildInTurn) {
  // A table read that takes a while: a second user waits for it instead of reading it again.
  CacheSlot<const std::string> slot;
  std::atomic<int> builds{0};
  std::promise<void> started;
  auto slow = [&](Result<std::shared_ptr<const std::string>> answer) {
    return [&, answer] {
      ++builds;
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return answer;
    };
  };
  for (const bool fails : {false, true}) {
    slot.clear();
    builds = 0;
    started = std::promise<void>();
    auto first = std::async(std::launch::async, [&] {
      return slot.get_or_fill(slow(fails ? Result<std::shared_ptr<const std::string>>(fail("unreadable"))
                                         : std::make_shared<const std::string>("rows")));
    });
    started.get_future().wait();
    auto second = slot.get_or_fill([&]() -> Result<std::shared_ptr<const std::string>> {
      ++builds;
      return std::make_shared<const std::string>("read again");
    });
    const auto one = first.get();
    if (fails) {
      EXPECT_FALSE(one.ok());
      EXPECT_EQ(*second.value(), "read again");  // the failed build cached nothing: built in turn
      EXPECT_EQ(builds, 2);
    } else {
      EXPECT_EQ(second.value(), one.value());  // the very value the first build made
      EXPECT_EQ(builds, 1);
    }
  }
}

}  // namespace
}  // namespace tolvane::settings
