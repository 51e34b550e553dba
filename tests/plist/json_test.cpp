// Strict JSON into Values.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "plist/property_list.h"
#include "plist_test_support.h"

namespace plist {
namespace {

// Feeds JSON text to parseJson and checks the optional Value that comes back. One table pairs
// accepted documents with the Value each must give, a second holds documents that must give
// nullopt, and the last test sets Limits just at and just past what a document needs. Each table
// row puts its text in a trace, so a failure names the document that caused it.
TEST(Json, WellFormedDocumentsBecomeValues) {
  const std::vector<std::pair<std::string, Value>> cases = {
      {R"({"enabled": true, "radius": 30, "alpha": 0.3, "name": "light", "tags": [false, "x", []], "more": {}})",
       Dictionary{{"enabled", true},
                  {"radius", 30},
                  {"alpha", 0.3},
                  {"name", "light"},
                  {"tags", Array{false, "x", Array{}}},
                  {"more", Dictionary{}}}},
      {" \t\r\n[ ] \n", Array{}},
      {"7", 7},
      {"-0", 0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 9223372036854775808.0},  // beyond int64: a double
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"-2.5e-1", -0.25},
      {"10.0", 10.0},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"({"a": 1, "b": 2, "a": 3})", Dictionary{{"a", 3}, {"b", 2}}},
      {R"({"z": 1, "y": 2, "x": 3})", Dictionary{{"z", 1}, {"y", 2}, {"x", 3}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::optional<Value> value = parseJson(text);
    // The assertion ends the test here, because the next lines dereference the optional.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, expected);
    // Pins the kind of number as well as its amount: "7" has to arrive as an int64 and "10.0" as a
    // double, however equality treats the two kinds.
    EXPECT_EQ(value->is<int64_t>(), expected.is<int64_t>());
  }
}

TEST(Json, MalformedDocumentsReadAsNothing) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "null",
      "[1, null]",
      R"({"a": null})",
      "[1,]",
      "[,1]",
      R"({"a": 1,})",
      "{'a': 1}",
      R"({"a" 1})",
      R"({a: 1})",
      "[1 2]",
      "[1",
      "{",
      "]",
      "tru",
      "True",
      "true false",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "-",
      "0x10",
      "NaN",
      "Infinity",
      "1e999",
      "\"abc",
      "\"a\tb\"",
      R"("\q")",
      R"("\u12")",
      R"("\u0000")",
      R"("\ud800")",
      R"("\ud800\u0041")",
      R"("\udc00")",
      "\"\xc3\x28\"",
      "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"",
      "\"\xf4\x90\x80\x80\"",
      "\xef\xbb\xbf{}",
      "// comment\n1",
      "[1] /* c */",
      std::string("[1]\0", 4),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseJson(text), std::nullopt);
  }
}

TEST(Json, LimitsBoundDepthValuesAndSize) {
  // Builds balanced brackets, so nested(3) is "[[[]]]" and depth is the one thing that varies.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(Limits{}.maxDepth)).has_value());
  EXPECT_EQ(parseJson(nested(Limits{}.maxDepth + 1)), std::nullopt);
  // A million brackets each way make 2,000,000 bytes. The byte limit is raised to 4,194,304 so
  // that the depth limit, not the size limit, has to refuse it.
  EXPECT_EQ(parseJson(nested(1000000), {.maxBytes = 4 << 20}), std::nullopt);  // no stack exhaustion

  // The array counts as a value too: one array plus three numbers is 4, so a limit of 3 refuses
  // it.
  EXPECT_TRUE(parseJson("[1,2,3]", {.maxObjects = 4}).has_value());
  EXPECT_EQ(parseJson("[1,2,3]", {.maxObjects = 3}), std::nullopt);
  // The text is 7 bytes long, and a limit equal to the length still admits it.
  EXPECT_TRUE(parseJson("[1,2,3]", {.maxBytes = 7}).has_value());
  EXPECT_EQ(parseJson("[1,2,3]", {.maxBytes = 6}), std::nullopt);
}

}  // namespace
}  // namespace plist
