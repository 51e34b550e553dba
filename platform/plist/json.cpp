// JSON through nlohmann-json: one bounded, strict reader, and Values read through it.
#include <cmath>
#include <cstdint>
#include <string>

#include "plist/json_document.h"
#include "plist/property_list.h"
#include "utf8.h"

namespace plist {
namespace {

using Document = nlohmann::ordered_json;

// Thrown from the parser's callback to stop reading at once: too deep or too many values.
struct BeyondLimits {};

std::optional<Value> toValue(const Document& document) {
  switch (document.type()) {
    case Document::value_t::boolean:
      return Value(document.get<bool>());
    case Document::value_t::number_integer:
      return Value(document.get<int64_t>());
    case Document::value_t::number_unsigned: {  // how the library reads whole numbers from 0; beyond int64: a
                                                // double
      const uint64_t n = document.get<uint64_t>();
      if (n <= uint64_t(INT64_MAX)) return Value(static_cast<int64_t>(n));
      return Value(static_cast<double>(n));
    }
    case Document::value_t::number_float:
      return Value(document.get<double>());
    case Document::value_t::string: {
      // A NUL ("\u0000") is refused: no property list can hold one.
      const auto& text = document.get_ref<const std::string&>();
      if (!detail::isStorableText(text)) return std::nullopt;
      return Value(text);
    }
    case Document::value_t::array: {
      Array array;
      for (const Document& item : document) {
        auto value = toValue(item);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return Value(std::move(array));
    }
    case Document::value_t::object: {
      Dictionary dict;
      for (const auto& [key, item] : document.items()) {
        auto value = toValue(item);
        if (!value || !detail::isStorableText(key)) return std::nullopt;
        dict.emplace_back(key, std::move(*value));
      }
      return Value(std::move(dict));
    }
    default:  // null has no Value, so a document holding one is refused whole
      return std::nullopt;
  }
}

}  // namespace

std::optional<Document> readJsonDocument(std::string_view text, const Limits& limits) {
  // The library skips a byte-order mark and stops at a NUL; strict JSON holds neither.
  if (text.size() > limits.maxBytes || text.starts_with("\xef\xbb\xbf") ||
      text.find('\0') != std::string_view::npos)
    return std::nullopt;
  size_t values = 0;
  auto bound = [&](int depth, Document::parse_event_t event, Document&) {
    using Event = Document::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      // `depth` counts the containers around this one.
      if (size_t(depth) + 1 > limits.maxDepth) throw BeyondLimits{};
      if (++values > limits.maxObjects) throw BeyondLimits{};
    } else if (event == Event::value) {
      if (++values > limits.maxObjects) throw BeyondLimits{};
    }
    return true;
  };
  try {
    Document document = Document::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/true,
                                        /*ignore_comments=*/false);
    return document;
  } catch (const BeyondLimits&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<Value> parseJson(std::string_view text, const Limits& limits) {
  auto document = readJsonDocument(text, limits);
  if (!document) return std::nullopt;
  return toValue(*document);
}

}  // namespace plist
