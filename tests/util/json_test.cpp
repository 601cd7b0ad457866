/*
 * Pins down the exact text that the JSON writers produce and what the parsers accept. The plain,
 * ordered, strict and shaped parsers are fed the same bad input where they must agree, and
 * separate tables show where the strict and shaped ones differ over repeated keys. Failures come
 * back as a Result with an error text, so most checks compare ok() and that text rather than
 * expect exceptions.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane::util {
namespace {

TEST(Json, NumbersAreWrittenShortestWithWholeFloatsKeepingTheirPoint) {
  // f32 prints the float after widening to double, so 0.8f shows the digits 0.800000011920929;
  // f32_shortest prints the fewest digits that identify the float itself, 0.8. Infinities and NaN
  // have no JSON form and come out as null.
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
      {f32_shortest(0.8f), "0.8"},
      {f32_shortest(0.1f), "0.1"},
      {f32_shortest(1.0f), "1.0"},
      {f32_shortest(3.4028235e38f), "3.4028235e+38"},
      {f32_shortest(1e-45f), "1e-45"},
      {f32_shortest(-0.33333334f), "-0.33333334"},
      {f32_shortest(std::numeric_limits<float>::infinity()), "null"},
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
  // The byte 0xFF can't occur in UTF-8; it is written as EF BF BD, the encoding of U+FFFD, and the
  // text around it is kept.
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

TEST(Json, NumbersThatDoNotFitAreMalformedForEveryParser) {
  // 5000 nines lie far beyond the range of a double, about 1.8e308, so reading the integer as
  // floating point can't rescue it.
  const std::string digits(5000, '9');
  // Only "n" is a named field, so the text with "deep" hides its number in a value the shape
  // skips: skipped values are range-checked too.
  const JsonShape shape{{"n"}, {}, nullptr};
  for (const std::string& text : {std::string("1e400"), std::string("[-1e400]"), R"({"n":)" + digits + "}",
                                 "[-" + digits + "]", std::string(R"({"deep":[[[{"n":1E+999}]]]})")}) {
    SCOPED_TRACE(text.substr(0, 30));
    // Starting from a failure with an empty text means that a parse which throws and assigns
    // nothing still fails the comparison of the message.
    Result<json> plain = fail("");
    EXPECT_NO_THROW(plain = parse_json(text));
    EXPECT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "number out of range");
    EXPECT_FALSE(parse_ordered_json(text).ok());
    EXPECT_FALSE(parse_json_strict(text).ok());
    EXPECT_FALSE(parse_json_shaped(text, shape).ok());
    // The reason survives the readers' own handler.
    for (const auto& r : {parse_json_strict(text), parse_json_shaped(text, shape)}) {
      if (!r.ok()) {
        EXPECT_EQ(r.error(), "number out of range");
      }
    }
  }
  // The largest values that do fit still read.
  EXPECT_TRUE(parse_json("[1.7976931348623157e308, 18446744073709551615, -9223372036854775808]").ok());
}

TEST(Json, FailureTextsGivePositionAndReasonButNeverTheText) {
  // The three texts break in different places: a stray character after a complete object, a value
  // without quotes, and a raw control byte inside a string.
  for (const std::string& text : {std::string(R"({"key": "sk-abcdefghijkl" })") + "x", std::string(R"({"key": sk-abcdefghijkl})"),
                                 std::string("{\"key\": \"sk-abcdefghijkl\x01\"}")}) {
    for (const auto& r : {parse_json(text), parse_json_strict(text), parse_json_shaped(text, JsonShape{{"key"}, {}, nullptr})}) {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
      EXPECT_EQ(r.error().find("abcdefghijkl"), std::string::npos) << r.error();
    }
  }
}

TEST(Json, StrictReadsRefuseAKeyTwiceInOneObject) {
  struct Case {
    std::string text;
    bool top_level_duplicates;
    const char* error;  // nothing: reads
  } cases[] = {
      {R"({"a":1,"a":2})", false, "duplicate key \"a\""},
      {R"({"x":{"k":1,"k":2}})", false, "duplicate key \"k\""},
      {R"([{"k":1},{"k":1}])", false, nullptr},                  // two objects, one key each
      {R"({"m":{"a":{},"b":{}},"n":{"a":1,"b":[{"a":2}]}})", false, nullptr},
      {R"({"a":1,"a":2})", true, nullptr},                       // the later wins
      {R"({"x":{"k":1,"k":2}})", true, "duplicate key \"k\""},  // only the outermost may repeat
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text, c.top_level_duplicates);
    // Success is mapped to an empty string and so is a null expected error, which lets one
    // comparison check both the outcome and the message.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error ? c.error : "") << c.text;
  }
  EXPECT_EQ((*parse_json_strict(R"({"a":1,"a":2})", true))["a"], 2);
  // A large map of objects (the shape of places.json) reads, and a repeat at its end is found.
  std::string big = "{";
  // Each entry ends in a comma. The complete text drops the last one before closing the object,
  // while the final check relies on it to append a second "/p7".
  for (int i = 0; i < 20000; ++i) big += "\"/p" + std::to_string(i) + "\":{\"w\":1},";
  auto whole = parse_json_strict(big.substr(0, big.size() - 1) + "}");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 20000u);
  EXPECT_EQ(parse_json_strict(big + "\"/p7\":{}}").error(), "duplicate key \"/p7\"");
}

TEST(Json, ShapedReadsRefuseRepeatedFieldsOnly) {
  // A map shape has no fields of its own and applies the entry shape to the value under each key.
  // Its keys are data and may repeat, but "w" or "h" twice inside one entry is refused.
  const JsonShape entry{{"w", "h"}, {}, nullptr};
  const JsonShape map{{}, {}, &entry};
  const JsonShape inner{{"x"}, {}, nullptr};
  // "b" is both a field, so it may not repeat, and a nested record whose value is checked against
  // inner.
  const JsonShape record{{"a", "b"}, {{"b", &inner}}, nullptr};
  struct Case {
    const JsonShape* shape;
    std::string text;
    bool ok;
  } cases[] = {
      {&record, R"({"a":1,"b":{"x":1}})", true},
      {&record, R"({"a":1,"a":2})", false},                  // a field twice
      {&record, R"({"other":1,"other":2,"a":1})", true},     // a skipped key twice
      {&record, R"({"other":{"k":1,"k":2}})", true},         // inside a skipped value
      {&record, R"({"b":{"x":1,"x":2}})", false},            // a field of a nested record
      {&record, R"({"b":{"y":1,"y":2}})", true},
      {&record, R"({"a":[{"k":1,"k":2}]})", true},           // arrays are not records
      {&record, R"([{"a":1,"a":2}])", true},
      {&map, R"({"/p":{"w":1},"/p":{"w":2}})", true},        // a map key twice: the later wins
      {&map, R"({"/p":{"w":1,"w":2}})", false},
      {&map, R"({"/p":{"w":1,"z":{"w":1,"w":2}}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_shaped(c.text, *c.shape).ok(), c.ok) << c.text;
  auto later = parse_json_shaped(R"({"/p":{"w":1},"/p":{"w":2}})", map);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)["/p"]["w"], 2);
}

}  // namespace
}  // namespace tolvane::util
