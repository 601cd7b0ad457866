#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane::util {
namespace {

TEST(Json, NumbersAreWrittenShortestWithWholeFloatsKeepingTheirPoint) {
  struct Case {
    json value;
    const char* text;
  } cases[] = {
      {json(1.0), "1.0"},
      {json(0.1), "0.1"},
      {json(-0.0), "-0.0"},
      {json(1e21), "1e+21"},
      {json(42), "42"},
      {json(std::int64_t{-7}), "-7"},
      {f32(0.8f), "0.800000011920929"},
      {f32(1.0f), "1.0"},
      {f32(std::nanf("")), "null"},
      {json(std::numeric_limits<double>::infinity()), "null"},
      {json(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.value), c.text) << c.text;
}

TEST(Json, RecordsKeepDeclaredOrderAndGenericValuesSortKeys) {
  ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(dump_compact(rec), R"({"zeta":1,"alpha":2})");

  json generic;
  generic["zeta"] = 1;
  generic["alpha"] = 2;
  EXPECT_EQ(dump_compact(generic), R"({"alpha":2,"zeta":1})");
  EXPECT_EQ(dump_pretty(generic), "{\n  \"alpha\": 2,\n  \"zeta\": 1\n}");
}

TEST(Json, InvalidUtf8IsReplacedInsteadOfFailing) {
  json v = std::string("bad\xff name");
  EXPECT_EQ(dump_compact(v), "\"bad\xEF\xBF\xBD name\"");
  json ok = "Ünïcödé 夏天";
  EXPECT_EQ(dump_compact(ok), "\"Ünïcödé 夏天\"");
}

TEST(Json, ParseReportsErrorsAsTextAndTypedLookupsTolerateWrongTypes) {
  auto bad = parse_json("{\"a\": ");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos);

  auto good = parse_json(R"({"s":"x","n":2.5,"b":true,"wrong":3})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(get_string(*good, "s"), "x");
  EXPECT_EQ(get_number(*good, "n"), 2.5);
  EXPECT_EQ(get_bool(*good, "b"), true);
  EXPECT_EQ(get_string(*good, "wrong"), std::nullopt);
  EXPECT_EQ(get_number(*good, "missing"), std::nullopt);
  EXPECT_EQ(get_string(json::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace tolvane::util
