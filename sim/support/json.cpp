// JSON writing and strict reading.
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "arguments.h"
#include "plist/json_document.h"

namespace sim {

// Builds, searches, writes and reads Json values. Writing is one recursive walk that appends to a
// single string; reading hands the text to the plist reader, then copies its document node by node
// into Json values. Objects are vectors of pairs, so set and find scan from the front, and a key
// set again keeps its place and takes the new value. The references and pointers they return point
// into that vector, so adding another key can invalidate them.
Json& Json::set(const std::string& key, Json value) {
  if (!object()) value_ = Object{};
  for (auto& [k, v] : *object())
    if (k == key) return v = std::move(value);
  object()->emplace_back(key, std::move(value));
  return object()->back().second;
}

const Json* Json::find(std::string_view key) const {
  if (const Object* o = object())
    for (const auto& [k, v] : *o)
      if (k == key) return &v;
  return nullptr;
}

namespace {

// A string as JSON; a byte that is not part of well-formed UTF-8 is written as the code point of the same
// number, so what is written always reads back.
void writeString(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t length = utf8Sequence(std::string_view(s).substr(i));
      if (length) {
        out.append(s, i, length);
        // The loop's ++i steps over the last byte, so a three-byte sequence adds 2 here and 1
        // there.
        i += length - 1;
      } else {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write(std::string& out, const Json& value) {
  if (value.isNull()) {
    out += "null";
  } else if (const bool* b = value.boolean()) {
    out += *b ? "true" : "false";
  } else if (const double* n = value.number()) {
    // JSON has no spelling for NaN or infinity, so they read back as null, not as a number.
    if (!std::isfinite(*n)) {
      out += "null";
      return;
    }
    char buffer[32];
    // Without a precision to_chars gives the shortest text that reads back as the same double: 0.3
    // is "0.3" and 2.0 is "2". That fits in 32 bytes, so the status goes unchecked.
    auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, *n);
    out.append(buffer, end);
  } else if (const std::string* s = value.string()) {
    writeString(out, *s);
  } else if (const Json::Array* a = value.array()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      write(out, (*a)[i]);
    }
    out += ']';
  } else if (const Json::Object* o = value.object()) {
    out += '{';
    for (size_t i = 0; i < o->size(); ++i) {
      if (i) out += ", ";
      writeString(out, (*o)[i].first);
      out += ": ";
      write(out, (*o)[i].second);
    }
    out += '}';
  }
}

// A document the reader gave, as a Json: every number a double, as the dump writes them.
Json fromDocument(const nlohmann::ordered_json& document) {
  using Type = nlohmann::ordered_json::value_t;
  switch (document.type()) {
    case Type::boolean:
      return document.get<bool>();
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      // Integers beyond 2^53 may be rounded here, as a double cannot hold them all.
      return document.get<double>();
    case Type::string:
      return document.get<std::string>();
    case Type::array: {
      Json::Array items;
      for (const auto& item : document) items.push_back(fromDocument(item));
      return items;
    }
    case Type::object: {
      Json object = Json::Object{};
      for (const auto& [key, item] : document.items()) object.set(key, fromDocument(item));
      return object;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::string Json::dump() const {
  std::string out;
  write(out, *this);
  return out;
}

std::optional<Json> Json::parse(std::string_view text) {
  // The simulator's own messages and dumps: deep nesting is refused, size is not its concern.
  auto document =
      plist::readJsonDocument(text, {.maxBytes = SIZE_MAX, .maxDepth = 64, .maxObjects = SIZE_MAX});
  if (!document) return std::nullopt;
  // The depth limit given to the reader also bounds the recursion of fromDocument.
  return fromDocument(*document);
}

// Takes one dotted part per turn and moves a pointer down the tree, copying only the value it ends
// on. An empty path gives the root itself, and a key that contains a dot cannot be reached.
std::optional<Json> lookup(const Json& root, std::string_view path) {
  const Json* at = &root;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    // The last part needs its own case: npos + 1 wraps to 0, so substr would return the same path
    // and the loop would not end.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (const Json::Array* a = at->array()) {
      if (part == "length") {
        if (!path.empty()) return std::nullopt;
        return Json(static_cast<double>(a->size()));
      }
      size_t index = 0;
      auto [end, status] = std::from_chars(part.data(), part.data() + part.size(), index);
      // The whole part must be an index within the array: "-1", "1x" and an empty part are
      // refused.
      if (status != std::errc() || end != part.data() + part.size() || index >= a->size())
        return std::nullopt;
      at = &(*a)[index];
    } else if (const Json::Object* o = at->object()) {
      const Json* next = at->find(part);
      // A real key named "length" wins over the object's size.
      if (!next && part == "length" && path.empty()) return Json(static_cast<double>(o->size()));
      if (!next) return std::nullopt;
      at = next;
    } else {
      return std::nullopt;
    }
  }
  return *at;
}

}  // namespace sim
