#include "util/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tolvane {
namespace {

Result<std::unique_ptr<int>> make(int v, int& calls) {
  ++calls;
  if (v < 0) return fail(ErrorCode::not_indexed, "negative");
  return std::make_unique<int>(v);
}

Status check(int v) {
  if (v == 0) return fail(ErrorCode::reindex_required, "zero");
  return {};
}

// Both macros pass an error on with its text and its code; the assigning one binds the value
// itself (a move-only one here) and evaluates its expression once.
Result<int> twice(int v, int& calls) {
  TOLVANE_TRY(check(v));
  TOLVANE_TRY_ASSIGN(auto p, make(v, calls));
  TOLVANE_TRY_ASSIGN(const std::unique_ptr<int> q, make(*p + 1, calls));
  return *p + *q;
}

TEST(Result, TryPassesTheErrorWithItsCodeAndBindsTheValue) {
  struct Case {
    int in;
    int calls;
    std::string error;
    ErrorCode code;
  } cases[] = {{0, 0, "zero", ErrorCode::reindex_required}, {-2, 1, "negative", ErrorCode::not_indexed}};
  for (const auto& c : cases) {
    int calls = 0;
    const auto r = twice(c.in, calls);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error_code(), c.code);
    EXPECT_EQ(calls, c.calls);
  }
  int calls = 0;
  EXPECT_EQ(twice(3, calls).value(), 7);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Status(fail("plain")).error_code(), ErrorCode::none);
}

}  // namespace
}  // namespace tolvane
