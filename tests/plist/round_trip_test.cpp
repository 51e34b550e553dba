// Writing Values and reading them back, in both formats: every kind, key order, and what cannot be written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plist/property_list.h"
#include "plist_test_support.h"

namespace plist {
namespace {

using testing::parseText;

// Writes Values with serialize, reads the bytes back with parse and compares the two. The
// parameterised tests run the same checks for XML and for binary, while the plain tests cover what
// differs between the formats or does not depend on one. An empty byte vector is how serialize
// reports a refusal, and an empty optional is how parse does, so the tests check for these before
// they look inside. A Case pairs a Value with the name shown when it fails.
struct Case {
  const char* name;
  Value value;
};

// The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
Data allBytes() {
  Data data;
  for (int i = 0; i < 256; ++i) data.bytes.push_back(static_cast<uint8_t>(i));
  return data;
}

// Built on the first call and kept for the whole run, so the returned reference stays valid for
// both formats.
const std::vector<Case>& kinds() {
  static const std::vector<Case> cases = {
      {"True", true},
      {"False", false},
      {"Zero", 0},
      {"MinusOne", -1},
      {"Int64Min", std::numeric_limits<int64_t>::min()},
      {"Int64Max", std::numeric_limits<int64_t>::max()},
      {"UInt32Max", int64_t{0xffffffff}},
      {"Real", 2.5},
      {"RealNeedingAllDigits", 0.1},
      {"NegativeZero", -0.0},
      {"HugeReal", 1e300},
      {"Infinity", -std::numeric_limits<double>::infinity()},
      {"EmptyString", ""},
      {"AsciiString", "com.ondrel.vitreo"},
      {"UnicodeString", "Grüße € 😀"},
      {"MarkupString", "<key>a & b</key> ]]> \"q\""},
      {"EmptyData", Data{}},
      {"EveryByte", allBytes()},
      {"EpochDate", Date{0}},
      {"WholeSecondDate", Date{725846400}},
      {"EarliestDate", Date{-2147483648.0}},
      {"EmptyArray", Array{}},
      {"EmptyDictionary", Dictionary{}},
      {"NestedMix", Dictionary{{"enabled", true},
                               {"blur", Dictionary{{"radius", 30.0}, {"alpha", 0.3}, {"tint", "white"}}},
                               {"apps", Array{"com.apple.springboard", 7, Array{}, Dictionary{}}},
                               {"artwork", Data{{0x89, 'P', 'N', 'G'}}},
                               {"changed", Date{700000000}}}},
  };
  return cases;
}

class RoundTrip : public ::testing::TestWithParam<Format> {};

TEST_P(RoundTrip, EveryKindReadsBackAsWritten) {
  for (const Case& c : kinds()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = serialize(c.value, GetParam());
    // Stops here on a refused value, so a failure to write is not mistaken for a failure to read.
    ASSERT_FALSE(bytes.empty());
    const std::optional<Value> back = parse(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    // Equality cannot see the sign of a zero, since -0.0 == 0.0, so the sign bit is compared
    // separately. The pointer is null for kinds other than double, which skips the check.
    const double* d = c.value.get<double>();
    if (d && GetParam() == Format::Binary) {  // libplist writes -0.0 to XML as 0.0
      EXPECT_EQ(std::signbit(*d), std::signbit(*back->get<double>()));
    }
  }
}

TEST_P(RoundTrip, NotANumberReadsBackAsNotANumber) {
  // Kept apart from the table of kinds because NaN is unequal to itself, so comparing the value
  // read with the value written would fail even when both are NaN.
  const std::optional<Value> back = parse(serialize(std::numeric_limits<double>::quiet_NaN(), GetParam()));
  ASSERT_TRUE(back && back->is<double>());
  EXPECT_TRUE(std::isnan(*back->get<double>()));
}

TEST_P(RoundTrip, DictionaryKeysKeepTheirOrder) {
  // The keys are in neither ascending nor descending order, at both levels, so a writer or reader
  // that sorted them would be noticed.
  const Value value =
      Dictionary{{"zeta", 1}, {"alpha", 2}, {"mid", Dictionary{{"b", 1}, {"a", 2}}}, {"beta", 3}};
  const std::optional<Value> back = parse(serialize(value, GetParam()));
  ASSERT_TRUE(back);
  const Dictionary& dict = *back->get<Dictionary>();
  // Guards the indexing below, which checks each position directly instead of relying on how
  // dictionaries compare.
  ASSERT_EQ(dict.size(), 4u);
  EXPECT_EQ(dict[0].first, "zeta");
  EXPECT_EQ(dict[1].first, "alpha");
  EXPECT_EQ(dict[2].first, "mid");
  EXPECT_EQ(dict[3].first, "beta");
  EXPECT_EQ(dict[2].second.get<Dictionary>()->front().first, "b");
}

// Each of these would be lost or changed on the way through the file, or make a file its reader refuses.
TEST_P(RoundTrip, ValuesThatCannotReadBackAreNotWritten) {
  Value deep = Array{};
  // Wraps maxDepth times around an array that is already one level deep, giving maxDepth + 1
  // levels. With a limit of 3, i runs over 1, 2 and 3 and the result has 4 levels, one too many.
  // Its only element is therefore exactly at the limit, which the last check of this test uses.
  for (size_t i = 1; i < Limits{}.maxDepth + 1; ++i) deep = Array{deep};
  const std::vector<Case> cases = {
      {"NestedDeeperThanTheReadLimit", deep},
      {"DateNotANumber", Date{std::nan("")}},
      {"DateInfinite", Date{std::numeric_limits<double>::infinity()}},
      {"DateAfter2069", Date{3e9}},
      {"DateBefore1933", Date{-3e9}},
      {"StringWithNul", std::string("a\0b", 3)},
      {"KeyWithNul", Dictionary{{std::string("a\0b", 3), 1}}},
      {"StringNotUtf8", "caf\xe9"},
      {"KeyNotUtf8", Dictionary{{"\x80", 1}}},
      {"BadValueDeepInside", Dictionary{{"ok", 1}, {"list", Array{1, Date{1e12}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One bad value refuses the whole document, even when it sits inside a list inside a
    // dictionary; nothing partial is returned.
    EXPECT_TRUE(serialize(c.value, GetParam()).empty());
  }
  // The depth limit is exact: one level less is written and read back.
  EXPECT_TRUE(parse(serialize(*deep.get<Array>()->data(), GetParam())));
}

TEST_P(RoundTrip, WritingHonoursTheGivenLimits) {
  // Nine numbers and the array that holds them make ten values, hence the limits of 10 and 9
  // below.
  const Value tenValues = Array{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_FALSE(serialize(tenValues, GetParam(), {.maxObjects = 10}).empty());
  EXPECT_TRUE(serialize(tenValues, GetParam(), {.maxObjects = 9}).empty());
  EXPECT_TRUE(serialize(std::string(2000, 'x'), GetParam(), {.maxBytes = 1000}).empty());

  // A binary list stores a repeated string once, but reading expands every copy, so copies count in full.
  const Value fits = Array(400, Value(std::string(2000, 'x')));
  // 400 copies of 2,000 characters come to 800,000 bytes and fit the default limits; the 600
  // copies below come to 1,200,000 and do not.
  EXPECT_EQ(parse(serialize(fits, GetParam())), fits);
  EXPECT_TRUE(serialize(Array(600, Value(std::string(2000, 'x'))), GetParam()).empty());
  // One accented letter makes each string 2,001 UTF-16 units, or 4,002 bytes, and 300 of them
  // 1,200,600 bytes. Counted as UTF-8 they would be 600,600, less than the 800,000 accepted above,
  // so this refusal depends on counting the wider form.
  EXPECT_TRUE(serialize(Array(300, Value(std::string(2000, 'x') + "\xc3\xa9")), GetParam()).empty())
      << "non-ASCII text counts as the UTF-16 it is stored as";
}

// The name generator prints the parameter, so the PrintTo overload for Format supplies the
// suffixes Xml and Binary.
INSTANTIATE_TEST_SUITE_P(BothFormats, RoundTrip, ::testing::Values(Format::Xml, Format::Binary),
                         ::testing::PrintToStringParamName());

TEST(DateRoundTrip, BinaryKeepsMicrosecondsEitherSideOfTheEpoch) {
  // Fractions on the negative side are included because splitting a time into seconds and
  // microseconds rounds differently below zero.
  for (double seconds : {0.5, -0.25, -0.999999, -5.5, 725846400.125, -1e9 - 0.75}) {
    SCOPED_TRACE(seconds);
    const std::optional<Value> back = parse(serialize(Array{Date{seconds}}, Format::Binary));
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->get<Array>()->front().get<Date>()->secondsSince2001, seconds, 1e-6);
  }
}

TEST(DateRoundTrip, RewritingADateDoesNotMoveIt) {
  Value value = Array{Date{700000000.3}};
  // The first trip may round the fraction to what the format can hold. Its result, not the
  // original number, is the baseline for the exact comparison.
  const Value first = *parse(serialize(value, Format::Binary));
  value = first;
  // Several more trips, so that an error too small to matter once would add up and break the
  // equality below.
  for (int i = 0; i < 3; ++i) value = *parse(serialize(value, Format::Binary));
  EXPECT_EQ(value, first);
  EXPECT_NEAR(first.get<Array>()->front().get<Date>()->secondsSince2001, 700000000.3, 1e-6);
}

TEST(DateRoundTrip, XmlKeepsWholeSecondsTowardsZero) {
  const std::optional<Value> back = parse(serialize(Array{Date{10.75}, Date{-10.75}}, Format::Xml));
  ASSERT_TRUE(back);
  // Truncation drops the fraction on either side of the epoch: -10.75 becomes -10, where rounding
  // down would give -11.
  EXPECT_EQ(*back, (Value{Array{Date{10}, Date{-10}}}));
}

TEST(ReadingDuplicateKeys, TheFirstPlaceAndTheLastValueWinInBothFormats) {
  const std::optional<Value> xml = parseText(
      "<plist><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
      "<key>a</key><integer>3</integer></dict></plist>");
  // Objects: the dictionary, keys "a" and "b", then 1, 2, 3.
  const std::optional<Value> binary = parse(testing::binaryList(
      {{0xd3, 1, 2, 1, 3, 4, 5}, {0x51, 'a'}, {0x51, 'b'}, {0x10, 1}, {0x10, 2}, {0x10, 3}}));
  // Both inputs say a=1, b=2, a=3. In the binary one the dictionary refers to keys 1, 2, 1 and
  // then to values 3, 4, 5, so the repeated key is the same object used twice. The later 3
  // replaces the 1 in the first place, ahead of b.
  const Value expected = Dictionary{{"a", 3}, {"b", 2}};
  EXPECT_EQ(xml, expected);
  EXPECT_EQ(binary, expected);
}

TEST(DictionaryHelpers, SetReplacesInPlaceAndRemoveReportsWhetherAKeyWasThere) {
  Dictionary dict{{"a", 1}, {"b", 2}};
  set(dict, "a", "one");
  set(dict, "c", 3);
  // Replacing may change the kind of the value, here from a number to a string, and a key not yet
  // present goes to the end.
  EXPECT_EQ(dict, (Dictionary{{"a", "one"}, {"b", 2}, {"c", 3}}));
  ASSERT_NE(find(dict, "b"), nullptr);
  EXPECT_EQ(*find(dict, "b")->get<int64_t>(), 2);
  EXPECT_TRUE(remove(dict, "b"));
  // The second removal finds nothing and says so, leaving the dictionary as it was.
  EXPECT_FALSE(remove(dict, "b"));
  EXPECT_EQ(find(dict, "b"), nullptr);
  EXPECT_EQ(dict.size(), 2u);
}

}  // namespace
}  // namespace plist
