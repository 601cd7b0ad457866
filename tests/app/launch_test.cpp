/*
 * Runs a table of command lines through parse_launch_args and compares the project path and the
 * headless flag it returns with the expected ones.
 */
#include "app/launch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::app {
namespace {

TEST(LaunchArgs, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;  // after the program path
    std::optional<std::string> open_project;
    bool headless;
  };
  // Flags match whole and by case, so "--headless2" sets nothing. The last --open-project wins,
  // and a joined value starts after the first "=": "--open-project=x=y" gives "x=y".
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{"--open-project", "a.json"}, "a.json", false},
      {{"--open-project", "--headless"}, "--headless", false},  // the next argument is the path
      {{"--open-project=a.json", "--open-project"}, std::nullopt, false},  // last: clears
      {{"--open-project=a.json", "--open-project="}, "a.json", false},     // empty joined: ignored
      {{"--open-project=a", "--open-project=b"}, "b", false},
      {{"--open-project=x=y"}, "x=y", false},
      {{"--headless", "--headless"}, std::nullopt, true},
      {{"--Headless", "--headless2", "-headless", "x"}, std::nullopt, false},
      {{"--headless", "--open-project", "p q"}, "p q", true},
  };
  for (const auto& c : cases) {
    // The parser takes a full argv, so a program name goes in front of the arguments of the case.
    std::vector<std::string> argv{"tolvane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const LaunchArgs a = parse_launch_args(argv);
    EXPECT_EQ(a.open_project, c.open_project) << testing::PrintToString(c.args);
    EXPECT_EQ(a.headless, c.headless) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tolvane::app
