// Checks that run over a property list's raw bytes before libplist sees them.
//
// libplist trusts its input in ways that outside input must not be trusted: it recurses once per nesting
// level (so deep nesting exhausts the stack), follows binary object references without bounding the work (so
// a cycle or a shared sub-tree referenced many times expands without end), aborts on a binary key holding a
// NUL, and reads number and date text it cannot parse as 0 or as garbage. These checks reject such input
// with no recursion and work linear in the input size, so that what passes is safe to parse and reads as
// written. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "plist/property_list.h"

namespace plist::detail {

// A binary property list ("bplist00"): trailer, offset table and every object reachable from the top object
// are inside the buffer; nesting, value count and the string and data bytes (per reference) are within
// `limits`; and every object is of a kind Value holds, strings free of NUL.
bool binaryIsSafeToParse(std::span<const uint8_t> bytes, const Limits& limits);

// An XML property list: tags balanced, comments, CDATA and declarations closed, nesting and value count
// within `limits`, and <integer>, <real> and <date> text well formed and in range.
bool xmlIsSafeToParse(std::span<const uint8_t> bytes, const Limits& limits);

}  // namespace plist::detail
