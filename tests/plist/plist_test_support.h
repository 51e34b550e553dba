// Helpers shared by the property-list tests: byte views of text, and a builder for hand-made binary lists.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "plist/property_list.h"

namespace plist::testing {

inline std::vector<uint8_t> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::optional<Value> parseText(std::string_view text, const Limits& limits = {}) {
  return parse(bytesOf(text), limits);
}

// A binary list assembled from raw objects (marker and payload each): "bplist00", the objects in order, an
// offset table of `offsetWidth`-byte offsets and the trailer. References inside the objects are the caller's
// bytes.
inline std::vector<uint8_t> binaryList(const std::vector<std::vector<uint8_t>>& objects, uint64_t top = 0,
                                       uint8_t refWidth = 1, uint8_t offsetWidth = 4) {
  std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), object.begin(), object.end());
  }
  const uint64_t table = out.size();
  const auto put = [&](uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint64_t offset : offsets) put(offset, offsetWidth);
  put(0, 6);
  out.push_back(offsetWidth);
  out.push_back(refWidth);
  put(objects.size(), 8);
  put(top, 8);
  put(table, 8);
  return out;
}

}  // namespace plist::testing

namespace plist {

// The formats by name, in test names and failure messages.
inline void PrintTo(Format format, std::ostream* os) {
  *os << (format == Format::Xml ? "Xml" : "Binary");
}

// Readable failure messages for Values.
inline void PrintTo(const Value& value, std::ostream* os) {
  struct Printer {
    std::ostream* os;
    void operator()(bool b) const { *os << (b ? "true" : "false"); }
    void operator()(int64_t n) const { *os << n; }
    void operator()(double d) const { *os << d << 'r'; }
    void operator()(const std::string& s) const { *os << '"' << s << '"'; }
    void operator()(const Data& d) const { *os << "<" << d.bytes.size() << " bytes>"; }
    void operator()(const Date& d) const { *os << "date(" << d.secondsSince2001 << ")"; }
    void operator()(const Array& a) const {
      *os << '[';
      for (const Value& v : a) PrintTo(v, os), *os << ' ';
      *os << ']';
    }
    void operator()(const Dictionary& d) const {
      *os << '{';
      for (const auto& [k, v] : d) *os << k << ": ", PrintTo(v, os), *os << "; ";
      *os << '}';
    }
  };
  std::visit(Printer{os}, value.content);
}

}  // namespace plist
