// A small JSON value: what the simulator's dump is made of, written on one line and read back for `expect`.
//
// Objects keep their keys in the order they were set. Numbers are doubles, written in their shortest form
// that reads back the same. Plain values; any thread.
//
// A type of its own, not plist::Value: the dump is JSON's model (null, one kind of number, so that `expect`
// finds 3 where 3.0 was written), where a property list has no null and keeps integers apart from reals,
// data and dates, which JSON has no words for. Text is read by the system's one JSON reader
// (plist/json_document.h); nlohmann-json is that reader's parser and no value of it leaves json.cpp.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sim {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : value_(b) {}
  Json(double n) : value_(n) {}
  Json(int n) : value_(static_cast<double>(n)) {}
  Json(long n) : value_(static_cast<double>(n)) {}
  Json(unsigned long n) : value_(static_cast<double>(n)) {}
  Json(std::string s) : value_(std::move(s)) {}
  Json(const char* s) : value_(std::string(s)) {}
  Json(Array a) : value_(std::move(a)) {}
  Json(Object o) : value_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  const bool* boolean() const { return std::get_if<bool>(&value_); }
  const double* number() const { return std::get_if<double>(&value_); }
  const std::string* string() const { return std::get_if<std::string>(&value_); }
  const Array* array() const { return std::get_if<Array>(&value_); }
  const Object* object() const { return std::get_if<Object>(&value_); }
  Array* array() { return std::get_if<Array>(&value_); }
  Object* object() { return std::get_if<Object>(&value_); }

  // Sets a key of an object (the value becomes an object first if it is not one).
  Json& set(const std::string& key, Json value);
  const Json* find(std::string_view key) const;

  std::string dump() const;
  // Strict JSON, read by the system's one reader (plist/json_document.h); nothing on malformed input or
  // nesting deeper than 256.
  static std::optional<Json> parse(std::string_view text);

  friend bool operator==(const Json& a, const Json& b) { return a.value_ == b.value_; }

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> value_;
};

// The value at a path: dotted steps ("lockscreen.views.0.role"; "length" of an array or object is its size),
// a filter "[KEY=VALUE]" that picks the first element of an array whose KEY is VALUE (the same text, or the
// same JSON: "[role=overlay]", "[z=-3]"), and ".." that takes the next step at any depth below, depth first
// ("tree..[class=UISwitch].on": the first object anywhere below whose class is UISwitch, then its "on").
// Nothing when no value is there.
std::optional<Json> lookup(const Json& root, std::string_view path);
// What is wrong with how `path` is written ("a \"[\" without its \"]\""), or nothing.
std::optional<std::string> pathProblem(std::string_view path);

}  // namespace sim
