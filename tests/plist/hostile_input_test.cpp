// Reading outside input: anything malformed, truncated, too deep, too big or of a kind Values lack reads as
// nullopt, and nothing crashes, hangs or reads out of bounds (these tests are meant to run under the
// sanitizers).
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "plist/property_list.h"
#include "plist_test_support.h"

namespace plist {
namespace {

using testing::binaryList;
using testing::bytesOf;
using testing::parseText;
using Bytes = std::vector<uint8_t>;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  // Reserving the full length avoids repeated copying when a test asks for a million tags.
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nestedXml(size_t depth) {
  return "<plist>" + repeat("<array>", depth) + repeat("</array>", depth) + "</plist>";
}

// `depth` arrays, each holding the next; the innermost is empty.
Bytes nestedBinary(size_t depth) {
  std::vector<Bytes> objects;
  // Object i is a one-element array (0xa1) whose four-byte big-endian reference names object i +
  // 1. Four bytes leave room for a million indices, which two could not hold. Writing the
  // condition as i + 1 < depth keeps a depth of 0 from wrapping around; it gives a single empty
  // array, as a depth of 1 does.
  for (size_t i = 0; i + 1 < depth; ++i) {
    const auto next = static_cast<uint32_t>(i + 1);
    objects.push_back({0xa1, uint8_t(next >> 24), uint8_t(next >> 16), uint8_t(next >> 8), uint8_t(next)});
  }
  objects.push_back({0xa0});
  return binaryList(objects, 0, 4);
}

TEST(UnreadableInput, WhatIsNotAnXmlOrBinaryPropertyListReadsAsNothing) {
  // The two cases with NUL bytes pass their length explicitly, since a std::string built from a
  // plain literal would stop at the first NUL. The 35 counts the whole XML text, and the 16 is a
  // two-byte order mark plus seven characters of two bytes each.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Empty", ""},
      {"OnlySpace", "  \n\t"},
      {"PlainText", "hello"},
      {"OldTextFormatDictionary", "{ a = b; }"},
      {"OldTextFormatArray", "( 1, 2 )"},
      {"OldTextFormatAfterByteOrderMark", "\xef\xbb\xbf{ a = b; }"},
      {"Json", "{\"a\": 1}"},
      {"OtherXml", "<html><body>hi</body></html>"},
      {"UnclosedElement", "<plist><dict><key>a</key><true/>"},
      {"MismatchedClose", "<plist><array></dict></plist>"},
      {"CloseWithoutOpen", "</array><plist><true/></plist>"},
      {"UnterminatedTag", "<plist><true/></plist"},
      {"TagHoldingATag", "<plist><array x=\"<array>\"></array></plist>"},
      {"UnterminatedComment", "<plist><true/></plist><!-- never closed"},
      {"CommentOpenedAsItCloses", "<plist><!--> <array> --><true/></plist>"},
      {"UnterminatedCdata", "<plist><string><![CDATA[x</string></plist>"},
      {"UnterminatedDeclaration", "<?xml version=\"1.0\""},
      {"DoctypeWithInternalSubset",
       "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>"},
      {"NulInsideXml", std::string("<plist><string>a\0b</string></plist>", 35)},
      {"Utf16Xml", std::string("\xff\xfe<\0p\0l\0i\0s\0t\0>\0", 16)},
      {"StringNotUtf8", "<plist><string>caf\xe9</string></plist>"},
      {"KeyNotUtf8", "<plist><dict><key>\xff</key><true/></dict></plist>"},
      {"BinaryMagicOnly", "bplist00"},
      {"OtherBinaryVersion", "bplist01" + std::string(40, '\0')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parseText(text), std::nullopt);
  }
  // A mark in front of valid XML is accepted, so the old text format behind a mark is refused
  // above for what follows it.
  EXPECT_EQ(parseText("\xef\xbb\xbf<plist><true/></plist>"), Value(true)) << "a byte-order mark is allowed";
}

// libplist reads number and date text it cannot parse as 0 (or 1970, or garbage); such files are refused
// instead.
TEST(XmlText, NumbersAndDatesMustBeWellFormedAndInRange) {
  // Dates count seconds from the start of 2001 in UTC, so one day later is 86400 and one second
  // earlier is -1. A missing Z still means UTC, but a numeric offset is refused. The accepted
  // range is that of a signed 32-bit count: 2147483647 falls on 2069-01-19T03:14:07 and the next
  // second is refused, as is the second before -2147483648. Integers are likewise tested one step
  // either side of the int64_t limits.
  const std::vector<std::pair<std::string, std::optional<Value>>> cases = {
      {"<integer>42</integer>", 42},
      {"<integer> -7\n</integer>", -7},
      {"<integer>+5</integer>", 5},
      {"<integer>0x1F</integer>", 31},
      {"<integer>0</integer>", 0},
      {"<integer>-9223372036854775808</integer>", std::numeric_limits<int64_t>::min()},
      {"<integer>9223372036854775807</integer>", std::numeric_limits<int64_t>::max()},
      {"<integer>9223372036854775808</integer>", std::nullopt},
      {"<integer>-9223372036854775809</integer>", std::nullopt},
      {"<integer>18446744073709551615</integer>", std::nullopt},
      {"<integer>abc</integer>", std::nullopt},
      {"<integer>12abc</integer>", std::nullopt},
      {"<integer>1.5</integer>", std::nullopt},
      {"<integer>010</integer>", std::nullopt},  // libplist would read octal 8
      {"<integer>--1</integer>", std::nullopt},
      {"<integer></integer>", std::nullopt},
      {"<integer/>", std::nullopt},
      {"<integer>1<!-- c -->2</integer>", std::nullopt},
      {"<real>1.5e3</real>", 1500.0},
      {"<real>-.5</real>", -0.5},
      {"<real>7</real>", 7.0},
      {"<real>+infinity</real>", std::numeric_limits<double>::infinity()},
      {"<real>abc</real>", std::nullopt},
      {"<real>1,5</real>", std::nullopt},
      {"<real>0x10</real>", std::nullopt},
      {"<real></real>", std::nullopt},
      {"<date>2001-01-02T00:00:00Z</date>", Date{86400}},
      {"<date>2000-12-31T23:59:59Z</date>", Date{-1}},
      {"<date>2024-02-29T12:00:00Z</date>", Date{730900800}},
      {"<date>2038-01-19T03:14:07</date>", Date{1169176447}},
      {"<date>2069-01-19T03:14:07.5Z</date>", Date{2147483647}},  // libplist drops the fraction
      {"<date>2069-01-19T03:14:08Z</date>", std::nullopt},
      {"<date>1932-12-13T20:45:52Z</date>", Date{-2147483648.0}},
      {"<date>1932-12-13T20:45:51Z</date>", std::nullopt},
      {"<date>3000-01-01T00:00:00Z</date>", std::nullopt},
      {"<date>2023-02-29T00:00:00Z</date>", std::nullopt},
      {"<date>2001-13-01T00:00:00Z</date>", std::nullopt},
      {"<date>2001-01-01T24:00:00Z</date>", std::nullopt},
      {"<date>2001-01-01T00:00:00+01:00</date>", std::nullopt},
      {"<date>yesterday</date>", std::nullopt},
      {"<date/>", std::nullopt},
  };
  for (const auto& [element, expected] : cases) {
    SCOPED_TRACE(element);
    // The element is the sole content of the list, so a refused element must make the whole parse
    // return nullopt.
    EXPECT_EQ(parseText("<plist>" + element + "</plist>"), expected);
  }
}

class Nesting : public ::testing::TestWithParam<Format> {
 protected:
  // Builds the same nesting in the format under test, so that the XML and binary readers are held
  // to the same limits.
  std::optional<Value> nested(size_t depth, const Limits& limits = {}) {
    return GetParam() == Format::Xml ? parseText(nestedXml(depth), limits)
                                     : parse(nestedBinary(depth), limits);
  }
};

TEST_P(Nesting, TheDepthLimitIsExact) {
  // Taken from a default Limits, so the test follows the default if it changes. The innermost
  // empty array counts as a level: with a maxDepth of 5, five arrays pass and six do not.
  const size_t limit = Limits{}.maxDepth;
  EXPECT_TRUE(nested(limit).has_value());
  EXPECT_EQ(nested(limit + 1), std::nullopt);
  EXPECT_TRUE(nested(5, {.maxDepth = 5}).has_value());
  EXPECT_EQ(nested(6, {.maxDepth = 5}), std::nullopt);
}

// Deep enough to exhaust the stack in libplist's recursive routines if it were let through.
TEST_P(Nesting, AMillionLevelsAreRefusedWithoutCrashing) {
  // Each level of the XML costs 15 bytes (7 to open, 8 to close), about 15 million in all. The
  // size limit is raised to 32 MiB so that the depth, not the length, is what gets refused.
  EXPECT_EQ(nested(1000000, {.maxBytes = 32 << 20}), std::nullopt);
}

TEST_P(Nesting, TheValueCountLimitIsExact) {
  // Nine integers and the array that holds them make ten values, so containers count against the
  // limit as well.
  const Bytes tenValues = serialize(Array{1, 2, 3, 4, 5, 6, 7, 8, 9}, GetParam());
  EXPECT_TRUE(parse(tenValues, {.maxObjects = 10}).has_value());
  EXPECT_EQ(parse(tenValues, {.maxObjects = 9}), std::nullopt);
}

TEST_P(Nesting, InputBeyondTheSizeLimitIsRefusedBeforeParsing) {
  const Bytes bytes = serialize(Dictionary{{"key", std::string(100, 'x')}}, GetParam());
  // The limit is inclusive: input of exactly maxBytes is read, and lowering the limit by one byte
  // refuses the same input.
  EXPECT_TRUE(parse(bytes, {.maxBytes = bytes.size()}).has_value());
  EXPECT_EQ(parse(bytes, {.maxBytes = bytes.size() - 1}), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, Nesting, ::testing::Values(Format::Xml, Format::Binary),
                         ::testing::PrintToStringParamName());

TEST(HandMadeBinary, MalformedStructureReadsAsNothing) {
  // The base for the damaged copies below. It must read correctly first, or their failures would
  // prove nothing.
  const Bytes valid = binaryList({{0xa1, 1}, {0x09}});  // [true]
  ASSERT_EQ(parse(valid), Value(Array{true}));
  // Counts back from the end of the file, where the 32-byte trailer lies: 26 is the offset width,
  // 25 the reference width, 17 the low byte of the object count and 1 the low byte of the offset
  // table's position.
  const auto withTrailerByte = [&](size_t fromEnd, uint8_t value) {
    Bytes out = valid;
    out[out.size() - fromEnd] = value;
    return out;
  };

  // Ten arrays of ten references each to the next: 10^6 leaves from a few dozen bytes.
  std::vector<Bytes> fanOut;
  // All 11 bytes are filled with the index of the next object, then the first becomes 0xaa, an
  // array of ten. That leaves ten one-byte references to the next level. Six levels and the leaf
  // expand to 1111111 values from seven stored objects.
  for (uint8_t i = 0; i < 6; ++i) fanOut.push_back(Bytes(11, uint8_t(i + 1)));
  for (Bytes& object : fanOut) object[0] = 0xaa;
  fanOut.push_back({0x09});

  // 200 references to one string of 10000 bytes: 2 MB of text from 10 kB.
  Bytes manyRefs{0xaf, 0x10, 200};
  // The low nibble 0xf says that the count follows as an integer object, here 0x10 and 200. The
  // references after it all name object 1, the big string.
  manyRefs.resize(3 + 200, 1);
  Bytes bigString{0x5f, 0x11, 0x27, 0x10};
  // The count is a two-byte integer here: 0x2710 is 10000.
  bigString.resize(4 + 10000, 'a');

  // Each entry is a list with one fault, and in most the first object is the top one. Some sit
  // just past a limit: the 16-byte integers hold 2^64 and 2^63, while the largest int64_t is 2^63
  // - 1. The date's bytes 0x41 0xe6 encode 1.375 * 2^31, or 2952790016 seconds, above the
  // 2147483647 that is still accepted.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"ArrayContainingItself", binaryList({{0xa1, 0}})},
      {"SharedStringExpandingPastTheSizeLimit", binaryList({manyRefs, bigString})},
      {"TwoArraysContainingEachOther", binaryList({{0xa1, 1}, {0xa1, 0}})},
      {"DictionaryContainingItself", binaryList({{0xd1, 1, 0}, {0x51, 'k'}})},
      {"SharedSubtreesExpandingPastTheValueLimit", binaryList(fanOut)},
      {"ReferenceOutOfRange", binaryList({{0xa1, 2}, {0x09}})},
      {"TopObjectOutOfRange", binaryList({{0x09}}, 1)},
      {"NoObjects", binaryList({})},
      {"OffsetWidthZero", withTrailerByte(26, 0)},
      {"OffsetWidthNine", withTrailerByte(26, 9)},
      {"ReferenceWidthZero", withTrailerByte(25, 0)},
      {"OffsetTablePastTheEnd", withTrailerByte(1, 0xf0)},
      {"OffsetTableInsideTheHeader", withTrailerByte(1, 4)},
      {"ObjectCountBeyondTheTable", withTrailerByte(17, 200)},
      {"ObjectOffsetInsideTheHeader",
       [&] {
         Bytes b = valid;
         // The byte just before the trailer ends the last object's offset, and the byte four
         // earlier ends the first object's. Setting that one to 0 points the array at the file's
         // magic.
         b[b.size() - 33 - 4] = 0;
         return b;
       }()},
      {"ObjectOffsetInsideTheOffsetTable",
       [&] {
         Bytes b = valid;
         // The header takes bytes 0 to 7 and the objects bytes 8 to 10, so the offset table starts
         // at 11 and position 12 lies within it.
         b[b.size() - 33] = 12;
         return b;
       }()},
      {"StringLongerThanTheFile", binaryList({{0x5e, 'a', 'b'}})},
      {"ExtendedCountLongerThanTheFile",
       binaryList({{0x4f, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}})},
      {"ExtendedCountWithoutItsInteger", binaryList({{0x5f}})},
      {"ExtendedCountNotAnInteger", binaryList({{0x5f, 0x51, 'a'}})},
      {"ArrayLongerThanTheFile", binaryList({{0xa9, 0, 0}})},
      {"IntegerCutShort", binaryList({{0x13, 0, 0, 0}})},
      {"IntegerBeyondInt64", binaryList({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"UnsignedAboveInt64Max", binaryList({{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}})},
      {"IntegerOf32Bytes", binaryList({{0x15, 0, 0}})},
      {"RealOfThreeBytes", binaryList({{0x21, 0, 0, 0}})},
      {"DateNotANumber", binaryList({{0x33, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}})},
      {"DateAfter2069", binaryList({{0x33, 0x41, 0xe6, 0, 0, 0, 0, 0, 0}})},
      {"Null", binaryList({{0x00}})},
      {"Fill", binaryList({{0x0f}})},
      {"Uid", binaryList({{0x80, 3}})},
      {"UidInsideAnArray", binaryList({{0xa2, 1, 2}, {0x09}, {0x80, 3}})},
      {"Set", binaryList({{0xc1, 1}, {0x09}})},
      {"UnassignedMarker", binaryList({{0x70}})},
      {"KeyThatIsNotAString", binaryList({{0xd1, 1, 1}, {0x10, 1}})},
      {"AsciiStringWithAByteAbove127", binaryList({{0x52, 'a', 0xe9}})},
      {"StringHoldingNul", binaryList({{0x61, 0, 0}})},
      {"KeyHoldingNul", binaryList({{0xd1, 1, 2}, {0x52, 'a', 0}, {0x09}})},  // libplist would abort
      {"Utf16KeyHoldingNul", binaryList({{0xd1, 1, 2}, {0x61, 0, 0}, {0x09}})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Parsed with the default limits, so the two expansion cases also require those defaults to be
    // lower than what the lists expand to.
    EXPECT_EQ(parse(bytes), std::nullopt);
  }
}

TEST(HandMadeBinary, SharedReferencesWithinTheLimitsExpandIntoATree) {
  // Four levels of ten references each to the next level: 11111 values.
  std::vector<Bytes> objects;
  // Built like the fan-out above but two levels shallower, which keeps it within the default value
  // limit.
  for (uint8_t i = 0; i < 4; ++i) objects.push_back(Bytes(11, uint8_t(i + 1)));
  for (Bytes& object : objects) object[0] = 0xaa;
  objects.push_back({0x09});
  const std::optional<Value> value = parse(binaryList(objects));
  ASSERT_TRUE(value);
  // Follows the last element down through the four arrays to the shared `true`, checking the size
  // of each on the way.
  const Value* leaf = &*value;
  for (int level = 0; level < 4; ++level) {
    ASSERT_TRUE(leaf->is<Array>());
    EXPECT_EQ(leaf->get<Array>()->size(), 10u);
    leaf = &leaf->get<Array>()->back();
  }
  EXPECT_EQ(*leaf, Value(true));
  // Just five objects are stored, but each is counted every time it is reached, so a limit one
  // below 11111 refuses the list.
  EXPECT_EQ(parse(binaryList(objects), {.maxObjects = 11110}), std::nullopt);

  // One string referenced 100 times, 100 bytes each: the expanded 10000 bytes count against maxBytes.
  Bytes refs{0xaf, 0x10, 100};
  refs.resize(3 + 100, 1);
  Bytes text{0x5f, 0x10, 100};
  text.resize(3 + 100, 'a');
  const Bytes shared = binaryList({refs, text});
  const std::optional<Value> strings = parse(shared, {.maxBytes = 10000});
  ASSERT_TRUE(strings);
  EXPECT_EQ(strings->get<Array>()->size(), 100u);
  // The file is only a few hundred bytes long, so it is the expanded text, 100 times 100 bytes,
  // that goes over the limit by one.
  EXPECT_EQ(parse(shared, {.maxBytes = 9999}), std::nullopt);
}

TEST(HandMadeBinary, EncodingsOtherWritersUseAreRead) {
  // Integers of one and four bytes have no sign, so 0xff is 255 and not -1. The marker 0x62 counts
  // two UTF-16 units rather than bytes; its four bytes become five of UTF-8. In the last case the
  // array comes second and refers back to object 0.
  const std::vector<std::pair<const char*, std::pair<Bytes, Value>>> cases = {
      {"OneByteIntegerIsUnsigned", {binaryList({{0x10, 0xff}}), 255}},
      {"FourByteIntegerIsUnsigned", {binaryList({{0x12, 0xff, 0xff, 0xff, 0xff}}), int64_t{0xffffffff}}},
      {"SixteenByteIntegerInRange",
       {binaryList({{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}), 5}},
      {"FloatReal", {binaryList({{0x22, 0x3f, 0xc0, 0, 0}}), 1.5}},
      {"Utf16String", {binaryList({{0x62, 0x00, 0xfc, 0x20, 0xac}}), std::string("\xc3\xbc\xe2\x82\xac")}},
      {"ExtendedCountString", {binaryList({{0x5f, 0x10, 0x02, 'h', 'i'}}), "hi"}},
      {"TwoByteReferences", {binaryList({{0xa1, 0, 1}, {0x08}}, 0, 2), Array{false}}},
      {"TopObjectNotFirst", {binaryList({{0x09}, {0xa1, 0}}, 1), Array{true}}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse(c.first), c.second);
  }
}

// Mixes the kinds of value and nests a dictionary inside an array, so that the cuts and changed
// bytes below fall on many kinds of encoding.
Value sample() {
  return Dictionary{{"enabled", true},
                    {"count", -3},
                    {"scale", 2.5},
                    {"name", "Vitreo"},
                    {"icon", Data{{1, 2, 3}}},
                    {"when", Date{700000000}},
                    {"list", Array{1, "two", Dictionary{{"x", false}}}}};
}

TEST(Truncation, ABinaryListCutShortReadsAsNothing) {
  const Bytes full = serialize(sample(), Format::Binary);
  ASSERT_TRUE(parse(full));
  // The cuts lie on both sides of the 8-byte magic, in the middle, and around the trailer: less 32
  // bytes removes the trailer whole, less 31 leaves one byte of it, and less 8 takes off the table
  // position.
  for (size_t keep : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{20}, full.size() / 2,
                      full.size() - 32, full.size() - 31, full.size() - 8, full.size() - 1}) {
    SCOPED_TRACE(keep);
    EXPECT_EQ(parse(std::span(full).first(keep)), std::nullopt);
  }
}

TEST(Truncation, AnXmlListCutBeforeItsEndReadsAsNothing) {
  const Bytes full = serialize(sample(), Format::Xml);
  const std::string text(full.begin(), full.end());
  const size_t end = text.rfind("</plist>");
  // The closing tag has 8 characters, so the longest cut still lacks its final '>'. Going further
  // would leave a complete list short of trailing white space at most, which is valid.
  for (size_t keep = 0; keep < end + 8; ++keep) {
    if (parse(std::span(full).first(keep))) ADD_FAILURE() << "read a list cut to " << keep << " bytes";
  }
}

// Whatever a corrupted list reads as must be a value this model can write and read back unchanged.
void expectSoundOrNothing(std::span<const uint8_t> bytes, const char* what, size_t at) {
  const std::optional<Value> value = parse(bytes);
  // Being refused is a good outcome. A corrupted list may also still be valid with another value,
  // and then the checks below apply.
  if (!value) return;
  const Bytes again = serialize(*value, Format::Binary);
  // An empty result means that the value could not be written. A failed ASSERT leaves just this
  // helper, so the caller's loop goes on to the next change.
  ASSERT_FALSE(again.empty()) << what << " at " << at;
  const std::optional<Value> back = parse(again);
  ASSERT_TRUE(back) << what << " at " << at;
  // The second writing must match the first byte for byte, so anything lost or altered in the
  // round trip shows up.
  EXPECT_EQ(serialize(*back, Format::Binary), again) << what << " at " << at;
}

// Each byte in turn takes the values that change its meaning most: the extremes, its neighbours, and every
// other high nibble (an object's kind) and low nibble (an object's size).
TEST(Corruption, EveryChangedByteOfABinaryListIsHandled) {
  const Bytes full = serialize(sample(), Format::Binary);
  for (size_t at = 0; at < full.size(); ++at) {
    const uint8_t original = full[at];
    // The casts wrap around, so the neighbour above 0xff is 0x00. Some values repeat or equal the
    // original byte, which just checks the same list again.
    std::vector<uint8_t> values = {
        0x00, 0x01, 0x7f, 0x80, 0xff, uint8_t(original + 1), uint8_t(original - 1)};
    for (uint8_t nibble = 0; nibble < 16; ++nibble) {
      values.push_back(uint8_t((nibble << 4) | (original & 0x0f)));
      values.push_back(uint8_t((original & 0xf0) | nibble));
    }
    // A fresh copy for each position undoes the previous change, so one byte at a time differs
    // from the valid list.
    Bytes changed = full;
    for (uint8_t value : values) {
      changed[at] = value;
      expectSoundOrNothing(changed, "byte", at);
    }
    // The loop also tries each shorter length, complementing the chosen cuts of the truncation
    // test with the weaker demand of a sound value or none.
    expectSoundOrNothing(std::span(full).first(at), "cut", at);
  }
}

TEST(Corruption, EveryChangedByteOfAnXmlListIsHandled) {
  const Bytes full = serialize(sample(), Format::Xml);
  for (size_t at = 0; at < full.size(); ++at) {
    Bytes changed = full;
    // These are characters with a meaning in markup, a letter, a digit, a space and 0xff, which
    // cannot occur in UTF-8. A change may open, close or break a tag, or merely alter some text
    // and still give a valid list.
    for (char c : std::string_view("<>/!?-[]&\"x0 \xff")) {
      changed[at] = static_cast<uint8_t>(c);
      expectSoundOrNothing(changed, "byte", at);
    }
  }
}

}  // namespace
}  // namespace plist
