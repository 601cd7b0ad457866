#include "util/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::util {
namespace {

// What each caller needs from the decoders: API path segments and sharing keys refuse a
// broken escape and keep "+"; the sharing page's query fields read "+" as a space; local-file
// paths keep a broken escape as written. Escaped slashes and NUL bytes come out as bytes: the
// callers refuse what they must in the result.
TEST(PercentDecoding, RulesOfEachCaller) {
  using S = std::optional<std::string>;
  struct Case {
    std::string in;
    S segment, form;
    std::string local;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"a%20b", "a b", "a b", "a b"},
      {"a+b", "a+b", "a b", "a+b"},
      {"+%2B", "++", " +", "++"},
      {"%2Fhome%2fu", "/home/u", "/home/u", "/home/u"},
      {"%E6%97%A5", "\xe6\x97\xa5", "\xe6\x97\xa5", "\xe6\x97\xa5"},
      {"x%00y", "x\0y"s, "x\0y"s, "x\0y"s},
      {"%", S{}, S{}, "%"},
      {"a%4", S{}, S{}, "a%4"},
      {"%zz1", S{}, S{}, "%zz1"},
      {"%%41", S{}, S{}, "%A"},
      {"100%", S{}, S{}, "100%"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_bytes(c.in), c.segment) << c.in;
    EXPECT_EQ(percent_decode_bytes(c.in, true), c.form) << c.in;
    EXPECT_EQ(percent_decode_keeping_broken(c.in), c.local) << c.in;
  }
}

}  // namespace
}  // namespace tolvane::util
