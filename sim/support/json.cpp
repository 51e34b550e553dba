// JSON writing and strict reading.
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <variant>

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
  // The simulator's own messages and dumps: deep nesting is refused, size is not its concern. A dump's view
  // tree takes two levels a view (tree.h keeps it within this).
  auto document =
      plist::readJsonDocument(text, {.maxBytes = SIZE_MAX, .maxDepth = 256, .maxObjects = SIZE_MAX});
  if (!document) return std::nullopt;
  return fromDocument(*document);
}

namespace {

// One step of a path: a key or an index, a filter "[KEY=VALUE]", or ".." (the next step at any depth below).
struct Step {
  enum class Kind { Name, Filter, Below } kind;
  std::string_view name, value;  // a filter's KEY and VALUE
};

// The steps of `path`, or what is wrong with it.
std::variant<std::vector<Step>, std::string> parsePath(std::string_view path) {
  std::vector<Step> steps;
  size_t i = 0;
  auto name = [&] {
    size_t end = path.find_first_of(".[", i);
    if (end == std::string_view::npos) end = path.size();
    steps.push_back({Step::Kind::Name, path.substr(i, end - i), {}});
    i = end;
  };
  if (path.empty()) return std::string("an empty path");
  if (!path.starts_with('.') && !path.starts_with('[')) name();
  while (i < path.size()) {
    if (path.substr(i).starts_with("..")) {
      if (!steps.empty() && steps.back().kind == Step::Kind::Below) return std::string("\"...\" in a row");
      steps.push_back({Step::Kind::Below, {}, {}});
      i += 2;
      if (i < path.size() && path[i] == '.') return std::string("\"..\" in a row");
      if (i < path.size() && path[i] != '[') name();
    } else if (path[i] == '.') {
      ++i;
      if (i == path.size() || path[i] == '.' || path[i] == '[') return std::string("a step without a name");
      name();
    } else {  // '['
      size_t close = path.find(']', i), equals = path.find('=', i);
      if (close == std::string_view::npos) return std::string("a \"[\" without its \"]\"");
      if (equals > close || equals == i + 1) return std::string("a filter is [KEY=VALUE]");
      steps.push_back({Step::Kind::Filter, path.substr(i + 1, equals - i - 1),
                       path.substr(equals + 1, close - equals - 1)});
      i = close + 1;
    }
  }
  if (steps.back().kind == Step::Kind::Below) return std::string("nothing after \"..\"");
  for (const Step& step : steps)
    if (step.kind == Step::Kind::Name && step.name.empty()) return std::string("a step without a name");
  return steps;
}

// Whether `value`, found under a filter's KEY, is the filter's VALUE: the same text, or the same JSON.
bool matches(const Json& value, std::string_view expected) {
  if (const std::string* text = value.string()) return *text == expected;
  auto json = Json::parse(expected);
  return json && *json == value;
}

// What one step makes of `at` (not "..": that takes the step after it at any depth, below).
const Json* take(const Json& at, const Step& step, std::optional<Json>& made) {
  if (step.kind == Step::Kind::Filter) {
    if (const Json::Array* a = at.array())
      for (const Json& element : *a)
        if (const Json* value = element.find(step.name); value && matches(*value, step.value))
          return &element;
    return nullptr;
  }
  if (const Json::Array* a = at.array()) {
    if (step.name == "length") return &made.emplace(static_cast<double>(a->size()));
    size_t index = 0;
    auto [end, status] = std::from_chars(step.name.data(), step.name.data() + step.name.size(), index);
    if (status != std::errc() || end != step.name.data() + step.name.size() || index >= a->size())
      return nullptr;
    return &(*a)[index];
  }
  if (const Json::Object* o = at.object()) {
    if (const Json* next = at.find(step.name)) return next;
    if (step.name == "length") return &made.emplace(static_cast<double>(o->size()));
  }
  return nullptr;
}

// The first value at any depth below `at` (depth first, in order) that `step` finds something in: an object
// holding the step's key, or one whose key has the filter's value (the filter picks the object itself).
const Json* below(const Json& at, const Step& step) {
  auto visit = [&step](const Json& child) -> const Json* {
    if (step.kind == Step::Kind::Filter) {
      if (const Json* value = child.find(step.name); value && matches(*value, step.value)) return &child;
    } else if (const Json* value = child.find(step.name)) {
      return value;
    }
    return below(child, step);
  };
  if (const Json::Array* a = at.array())
    for (const Json& child : *a)
      if (const Json* found = visit(child)) return found;
  if (const Json::Object* o = at.object())
    for (const auto& [key, child] : *o)
      if (const Json* found = visit(child)) return found;
  return nullptr;
}

}  // namespace

std::optional<std::string> pathProblem(std::string_view path) {
  auto steps = parsePath(path);
  if (auto* problem = std::get_if<std::string>(&steps)) return *problem;
  return std::nullopt;
}

std::optional<Json> lookup(const Json& root, std::string_view path) {
  auto parsed = parsePath(path);
  const auto* steps = std::get_if<std::vector<Step>>(&parsed);
  if (!steps) return std::nullopt;
  const Json* at = &root;
  std::optional<Json> made;  // a length, which is nowhere in the tree
  for (size_t k = 0; at && k < steps->size(); ++k) {
    const Step& step = (*steps)[k];
    if (made) return std::nullopt;  // nothing lies below a length
    at = step.kind == Step::Kind::Below ? below(*at, (*steps)[++k]) : take(*at, step, made);
  }
  if (!at) return std::nullopt;
  return *at;
}

}  // namespace sim
