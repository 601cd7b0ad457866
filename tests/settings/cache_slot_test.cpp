#include "settings/app_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
}  // namespace tolvane::settings
