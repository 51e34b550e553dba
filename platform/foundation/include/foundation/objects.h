// The C++ side of Foundation's value classes: strings, numbers, data, arrays and dictionaries.
//
// Platform code builds and reads these directly; the tweak and the preference bundle reach them only through
// messages (foundation/Foundation.h). Immutable values may be shared between threads; a mutable collection
// belongs to the thread that uses it, as on the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "objc/object.h"

namespace fnd {

using objc::id;
using objc::Ref;

class String : public objc::Object {
 public:
  String() = default;
  explicit String(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool isEqual(const Object& other) const override;
  size_t hash() const override { return std::hash<std::string>()(text_); }

 private:
  std::string text_;
};

class Number : public objc::Object {
 public:
  using Value = std::variant<bool, int64_t, double>;
  Number() = default;
  explicit Number(Value value) : value_(value) {}
  const Value& value() const { return value_; }
  bool isBool() const { return std::holds_alternative<bool>(value_); }
  double doubleValue() const;
  int64_t integerValue() const;
  bool boolValue() const { return doubleValue() != 0.0; }
  bool isEqual(const Object& other) const override;
  size_t hash() const override { return std::hash<double>()(doubleValue()); }

 private:
  Value value_ = int64_t{0};
};

class Data : public objc::Object {
 public:
  Data() = default;
  explicit Data(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool isEqual(const Object& other) const override;

 private:
  std::vector<uint8_t> bytes_;
};

class Date : public objc::Object {
 public:
  Date() = default;
  explicit Date(double secondsSince2001) : seconds_(secondsSince2001) {}
  double secondsSince2001() const { return seconds_; }

 private:
  double seconds_ = 0;
};

class Array : public objc::Object {
 public:
  Array() = default;
  explicit Array(std::vector<id> items) : items_(std::move(items)) {}
  const std::vector<id>& items() const { return items_; }
  std::vector<id>& items() { return items_; }

 private:
  std::vector<id> items_;
};
class MutableArray : public Array {
 public:
  using Array::Array;
};

// Keys are compared by value (isEqual / hash), as the platform's dictionaries compare them.
struct KeyHash {
  size_t operator()(const id& key) const { return key ? key->hash() : 0; }
};
struct KeyEqual {
  bool operator()(const id& a, const id& b) const { return a == b || (a && b && a->isEqual(*b)); }
};

class Dictionary : public objc::Object {
 public:
  using Map = std::unordered_map<id, id, KeyHash, KeyEqual>;
  Dictionary() = default;
  explicit Dictionary(Map entries) : entries_(std::move(entries)) {}
  const Map& entries() const { return entries_; }
  Map& entries() { return entries_; }
  id objectForKey(const id& key) const;

 private:
  Map entries_;
};
class MutableDictionary : public Dictionary {
 public:
  using Dictionary::Dictionary;
};

// How many subscriptions `observer` holds on the default notification centre for `name`.
size_t observerCount(std::string_view name, const id& observer);

// Construction helpers for platform code.
id string(std::string text);
id number(Number::Value value);
id data(std::vector<uint8_t> bytes);
// The text of a string object, or nothing for nil or another kind.
std::optional<std::string> text(const id& object);

}  // namespace fnd
