// Type encodings: the text that describes a method's result and arguments ("v@:@" is a method that returns
// nothing and takes an object). Every C++ type that crosses a message has one; a type without an `Encode`
// specialisation cannot be sent, which the compiler reports.
//
// Encodings are compared with their frame offsets dropped ("v24@0:8@16" equals "v@:@").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "objc/object.h"

namespace objc {

struct SelectorInfo;
using SEL = const SelectorInfo*;

template <class T, class = void>
struct Encode;

template <class T>
struct Encode<T, std::enable_if_t<std::is_base_of_v<Object, typename T::element_type>>> {
  static std::string value() { return "@"; }
};
template <>
struct Encode<Class> {
  static std::string value() { return "#"; }
};
template <>
struct Encode<SEL> {
  static std::string value() { return ":"; }
};
template <>
struct Encode<void> {
  static std::string value() { return "v"; }
};
template <>
struct Encode<bool> {
  static std::string value() { return "B"; }
};
template <>
struct Encode<char> {
  static std::string value() { return "c"; }
};
template <>
struct Encode<int32_t> {
  static std::string value() { return "i"; }
};
template <>
struct Encode<uint32_t> {
  static std::string value() { return "I"; }
};
template <>
struct Encode<int64_t> {
  static std::string value() { return "q"; }
};
template <>
struct Encode<uint64_t> {
  static std::string value() { return "Q"; }
};
template <>
struct Encode<float> {
  static std::string value() { return "f"; }
};
template <>
struct Encode<double> {
  static std::string value() { return "d"; }
};
template <>
struct Encode<const char*> {
  static std::string value() { return "*"; }
};
template <>
struct Encode<const void*> {
  static std::string value() { return "^v"; }
};
// Blocks are closures; like the platform's, they encode as an object of unknown class.
template <class R, class... A>
struct Encode<std::function<R(A...)>> {
  static std::string value() { return "@?"; }
};

// The encoding of a method with this signature, receiver and selector included.
template <class R, class... A>
const std::string& methodEncoding() {
  static const std::string text = Encode<R>::value() + "@:" + (std::string() + ... + Encode<A>::value());
  return text;
}

// The encoding without frame offsets, as the runtime compares it.
std::string stripOffsets(std::string_view types);

}  // namespace objc
