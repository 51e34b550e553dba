// Property lists as plain C++ values: reading and writing the XML and binary formats (through libplist), and
// reading JSON into the same values.
//
// A Value owns its whole tree. A Dictionary keeps its keys in order (the file's order on read) and holds each
// key once. Nothing here keeps state: every function is a function of its arguments (and, for the file
// functions, of one file), safe to call from any thread at the same time.
//
// Reading treats its bytes as outside input. Size, nesting and object count are bounded (Limits) before any
// byte reaches libplist, and anything too big, too deep, truncated, malformed or of a kind this model does
// not hold reads as nullopt, never as a crash or a partial value; so do strings and keys that are not
// well-formed UTF-8 or hold a NUL (text no property list written here can hold). Kinds the model does not
// hold make the whole input unreadable rather than being dropped: keyed-archive UIDs, sets, nulls, integers
// outside int64, and dates outside the range libplist stores (int32 seconds: December 1932 to January 2069).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plist {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::vector<std::pair<std::string, Value>>;

struct Data {
  std::vector<uint8_t> bytes;
  bool operator==(const Data&) const = default;
};

// Seconds since 2001-01-01 00:00:00 UTC. Writing keeps whole microseconds in binary (libplist stores seconds
// and microseconds) and whole seconds, towards zero, in XML.
struct Date {
  double secondsSince2001 = 0;
  bool operator==(const Date&) const = default;
};

struct Value {
  using Storage = std::variant<bool, int64_t, double, std::string, Data, Date, Array, Dictionary>;
  Storage content;

  Value() = default;  // false
  Value(bool b) : content(b) {}
  // Any integer that fits int64_t; wider unsigned types need an explicit cast, so nothing wraps silently.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           (std::is_signed_v<T> || sizeof(T) < sizeof(int64_t))) Value(T n)
      : content(static_cast<int64_t>(n)) {}
  Value(double d) : content(d) {}
  Value(std::string s) : content(std::move(s)) {}
  Value(std::string_view s) : content(std::string(s)) {}
  Value(const char* s) : content(std::string(s)) {}
  Value(Data d) : content(std::move(d)) {}
  Value(Date d) : content(d) {}
  Value(Array a) : content(std::move(a)) {}
  Value(Dictionary d) : content(std::move(d)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(content);
  }
  // The held T, or null when the value holds another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&content);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&content);
  }

  bool operator==(const Value&) const;
};

// The value stored under `key`, or null.
const Value* find(const Dictionary& dict, std::string_view key);
Value* find(Dictionary& dict, std::string_view key);
// Replaces the value of an existing key in place (keeping its position), else appends the pair.
void set(Dictionary& dict, std::string key, Value value);
// Removes `key`; false when it was not there.
bool remove(Dictionary& dict, std::string_view key);

// Bounds on what a reader accepts. A binary list may reference one object from many places; the value read
// holds a copy per reference, so values and string/data bytes are counted per reference.
struct Limits {
  size_t maxBytes = 1 << 20;   // input size, and total string and data bytes read (libplist takes < 4 GiB)
  size_t maxDepth = 64;        // nested arrays and dictionaries, empty ones included
  size_t maxObjects = 100000;  // values, not counting dictionary keys
};

enum class Format { Xml, Binary };

// An XML ("<?xml"/"<plist") or binary ("bplist00") property list, told apart by content. The old text format,
// JSON and anything else read as nullopt. A dictionary key given twice keeps its first position and last
// value.
std::optional<Value> parse(std::span<const uint8_t> bytes, const Limits& limits = {});

// parse() of a host file. Missing, unreadable, not a regular file, bigger than limits.maxBytes (never more
// than maxBytes + 1 bytes are read), or not a valid property list: nullopt.
std::optional<Value> readFile(const std::filesystem::path& hostPath, const Limits& limits = {});

// The encoded property list (XML loses the sign of -0.0, as libplist writes it), or an empty vector when the
// value cannot be written so that it reads back in either format: nesting, value count, output size, or
// string and data bytes (each copy counted, non-ASCII text as the UTF-16 a binary list holds) beyond
// `limits`, so that what is written with the default limits reads back with them; a date that is not finite
// or outside the stored range; or a string or key that holds a NUL or is not well-formed UTF-8.
std::vector<uint8_t> serialize(const Value& value, Format format, const Limits& limits = {});

// Writes the value to a temporary file in the destination's folder (created if missing), flushes it to disk
// and renames it over the destination, so that a reader sees either the old file or the whole new one. False
// on any failure, leaving the destination as it was and no temporary file behind.
[[nodiscard]] bool writeFileAtomically(const std::filesystem::path& hostPath, const Value& value,
                                       Format format = Format::Binary);

// Strict JSON (readJsonDocument() in json_document.h) as a Value, for property lists given as JSON; the
// simulator's JSON is sim::Json, since a Value keeps what JSON cannot say (integers apart from reals, data,
// dates) and holds no null. Objects become
// dictionaries, numbers written without '.', 'e' or 'E' become int64 (falling back to double beyond its
// range), other numbers double. Malformed input, a null anywhere, a number beyond double's range, a string
// holding "\u0000", or input beyond `limits`: nullopt.
std::optional<Value> parseJson(std::string_view text, const Limits& limits = {});

}  // namespace plist
