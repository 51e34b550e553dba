// JSON writing and strict reading.
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "plist/property_list.h"

namespace sim {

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

void writeString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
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
    if (!std::isfinite(*n)) {
      out += "null";
      return;
    }
    char buffer[32];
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

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Json> document() {
    auto value = parseValue(0);
    skipSpace();
    if (!value || pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::optional<Json> parseValue(int depth) {
    if (depth > 64) return std::nullopt;
    skipSpace();
    if (pos_ >= text_.size()) return std::nullopt;
    char c = text_[pos_];
    if (c == '{') return parseObject(depth);
    if (c == '[') return parseArray(depth);
    if (c == '"') {
      auto s = parseString();
      return s ? std::optional<Json>(Json(std::move(*s))) : std::nullopt;
    }
    if (literal("true")) return Json(true);
    if (literal("false")) return Json(false);
    if (literal("null")) return Json(nullptr);
    return parseNumber();
  }

  std::optional<Json> parseNumber() {
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (!digits()) return std::nullopt;
    if (text_[start] == '0' || (text_[start] == '-' && text_[start + 1] == '0'))
      if (pos_ - start > (text_[start] == '-' ? 2u : 1u)) return std::nullopt;  // no leading zeros
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return std::nullopt;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return std::nullopt;
    }
    double value = 0;
    auto [end, status] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    if (status != std::errc() || end != text_.data() + pos_ || !std::isfinite(value)) return std::nullopt;
    return Json(value);
  }

  std::optional<std::string> parseString() { return plist::scanJsonString(text_, pos_); }

  std::optional<Json> parseArray(int depth) {
    ++pos_;
    Json::Array items;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Json(std::move(items));
    }
    for (;;) {
      auto item = parseValue(depth + 1);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skipSpace();
      if (pos_ >= text_.size()) return std::nullopt;
      if (text_[pos_] == ']') {
        ++pos_;
        return Json(std::move(items));
      }
      if (text_[pos_++] != ',') return std::nullopt;
    }
  }

  std::optional<Json> parseObject(int depth) {
    ++pos_;
    Json result = Json::Object{};
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return result;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
      auto key = parseString();
      if (!key) return std::nullopt;
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_++] != ':') return std::nullopt;
      auto value = parseValue(depth + 1);
      if (!value) return std::nullopt;
      result.set(*key, std::move(*value));
      skipSpace();
      if (pos_ >= text_.size()) return std::nullopt;
      if (text_[pos_] == '}') {
        ++pos_;
        return result;
      }
      if (text_[pos_++] != ',') return std::nullopt;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string Json::dump() const {
  std::string out;
  write(out, *this);
  return out;
}

std::optional<Json> Json::parse(std::string_view text) {
  return Parser(text).document();
}

std::optional<Json> lookup(const Json& root, std::string_view path) {
  const Json* at = &root;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (const Json::Array* a = at->array()) {
      if (part == "length") {
        if (!path.empty()) return std::nullopt;
        return Json(static_cast<double>(a->size()));
      }
      size_t index = 0;
      auto [end, status] = std::from_chars(part.data(), part.data() + part.size(), index);
      if (status != std::errc() || end != part.data() + part.size() || index >= a->size())
        return std::nullopt;
      at = &(*a)[index];
    } else if (const Json::Object* o = at->object()) {
      const Json* next = at->find(part);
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
