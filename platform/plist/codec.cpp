// parse() and serialize(): between bytes and Values, through libplist's node trees.
#include <plist/plist.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>

#include "input_checks.h"
#include "plist/property_list.h"
#include "utf8.h"

namespace plist {
namespace {

struct NodeDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using NodePtr = std::unique_ptr<std::remove_pointer_t<plist_t>, NodeDeleter>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

constexpr std::string_view kBinaryMagic = "bplist";
constexpr std::string_view kUtf8Bom = "\xef\xbb\xbf";

bool startsWith(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// A date node in seconds. libplist's getter truncates to whole microseconds (so a date would drift on every
// rewrite) and drops the fraction's sign (-0.5 s comes back as (0, 500000)); the node's binary encoding holds
// the exact double, so that is what is read.
std::optional<double> dateSeconds(plist_t node) {
  char* encoded = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &encoded, &length);
  const std::unique_ptr<char, void (*)(char*)> owner(encoded, plist_to_bin_free);
  const auto* bytes = reinterpret_cast<const uint8_t*>(encoded);
  // A lone object: the header, then the date's marker and its big-endian double.
  if (!encoded || length < 17 || std::memcmp(encoded, "bplist00", 8) != 0 || bytes[8] != 0x33)
    return std::nullopt;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[9 + i];
  return std::bit_cast<double>(bits);
}

// Seconds and microseconds of the same sign, as libplist stores a date; nullopt outside its int32 seconds.
std::optional<std::pair<int32_t, int32_t>> splitDate(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  auto seconds = static_cast<int32_t>(whole);
  auto micros = static_cast<int32_t>(std::llround((value - whole) * 1e6));
  // Rounding may reach a whole second: carry it, unless that leaves the range (then stay a microsecond
  // short).
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  if (micros == 1000000) {
    if (seconds == kMax) {
      micros = 999999;
    } else {
      ++seconds;
      micros = 0;
    }
  } else if (micros == -1000000) {
    if (seconds == kMin) {
      micros = -999999;
    } else {
      --seconds;
      micros = 0;
    }
  }
  return std::pair{seconds, micros};
}

// `depth` counts the containers around `node`; the input checks have bounded it already, the check here keeps
// this recursion bounded on its own.
std::optional<Value> toValue(plist_t node, size_t depth, const Limits& limits) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      // The input checks admit only integers in int64 range, which libplist stores as their two's complement.
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      return Value(static_cast<int64_t>(bits));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (!text) return std::nullopt;
      std::string s(text, length);
      if (!detail::isStorableText(s)) return std::nullopt;
      return Value(std::move(s));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      Data data;
      if (length > 0) {
        if (!bytes) return std::nullopt;
        data.bytes.assign(reinterpret_cast<const uint8_t*>(bytes),
                          reinterpret_cast<const uint8_t*>(bytes) + length);
      }
      return Value(std::move(data));
    }
    case PLIST_DATE: {
      const std::optional<double> seconds = dateSeconds(node);
      if (!seconds) return std::nullopt;
      return Value(Date{*seconds});
    }
    case PLIST_ARRAY: {
      if (depth + 1 > limits.maxDepth) return std::nullopt;
      Array array;
      array.reserve(plist_array_get_size(node));
      plist_array_iter iter = nullptr;
      plist_array_new_iter(node, &iter);
      std::unique_ptr<void, FreeDeleter> iterOwner(iter);
      if (!iter) return std::nullopt;
      for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, iter, &item);
        if (!item) break;
        std::optional<Value> value = toValue(item, depth + 1, limits);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      if (depth + 1 > limits.maxDepth) return std::nullopt;
      Dictionary dict;
      dict.reserve(plist_dict_get_size(node));
      // libplist's XML reader keeps a repeated key once, its binary reader keeps every copy; either way the
      // first copy's place and the last copy's value.
      std::unordered_map<std::string, size_t> index;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      std::unique_ptr<void, FreeDeleter> iterOwner(iter);
      if (!iter) return std::nullopt;
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        std::unique_ptr<char, FreeDeleter> keyOwner(key);
        if (!item) break;
        if (!key || !detail::isStorableText(key)) return std::nullopt;
        std::optional<Value> value = toValue(item, depth + 1, limits);
        if (!value) return std::nullopt;
        if (const auto seen = index.find(key); seen != index.end()) {
          dict[seen->second].second = std::move(*value);
        } else {
          dict.emplace_back(std::string(key), std::move(*value));
          index.emplace(key, dict.size() - 1);
        }
      }
      return Value(std::move(dict));
    }
    default:  // UIDs (the input checks already refuse them), bare keys, none
      return std::nullopt;
  }
}

// Bounds what it builds the way the readers bound what they accept, so that what it writes reads back.
struct Builder {
  const Limits& limits;
  size_t count = 0;
  size_t textBytes = 0;  // string, key and data bytes, as the binary reader counts them

  bool addText(size_t bytes) {
    textBytes += bytes;
    return textBytes <= limits.maxBytes;
  }

  // A libplist node for `value`, or null when it cannot be written so that it reads back.
  NodePtr node(const Value& value, size_t depth) {
    if (++count > limits.maxObjects) return nullptr;
    return std::visit([&](const auto& v) { return make(v, depth); }, value.content);
  }

  NodePtr make(bool b, size_t) { return NodePtr(plist_new_bool(b ? 1 : 0)); }
  NodePtr make(int64_t n, size_t) { return NodePtr(plist_new_uint(static_cast<uint64_t>(n))); }
  NodePtr make(double d, size_t) { return NodePtr(plist_new_real(d)); }
  NodePtr make(const std::string& s, size_t) {
    if (!detail::isStorableText(s) || !addText(detail::binaryStoredSize(s))) return nullptr;
    return NodePtr(plist_new_string(s.c_str()));
  }
  NodePtr make(const Data& data, size_t) {
    if (!addText(data.bytes.size())) return nullptr;
    static const char empty = 0;
    const char* bytes = data.bytes.empty() ? &empty : reinterpret_cast<const char*>(data.bytes.data());
    return NodePtr(plist_new_data(bytes, data.bytes.size()));
  }
  NodePtr make(const Date& date, size_t) {
    const auto parts = splitDate(date.secondsSince2001);
    return parts ? NodePtr(plist_new_date(parts->first, parts->second)) : nullptr;
  }
  NodePtr make(const Array& array, size_t depth) {
    if (depth + 1 > limits.maxDepth) return nullptr;
    NodePtr out(plist_new_array());
    for (const Value& item : array) {
      NodePtr child = node(item, depth + 1);
      if (!child || !out) return nullptr;
      plist_array_append_item(out.get(), child.release());
    }
    return out;
  }
  NodePtr make(const Dictionary& dict, size_t depth) {
    if (depth + 1 > limits.maxDepth) return nullptr;
    NodePtr out(plist_new_dict());
    for (const auto& [key, item] : dict) {
      if (!detail::isStorableText(key) || !addText(detail::binaryStoredSize(key))) return nullptr;
      NodePtr child = node(item, depth + 1);
      if (!child || !out) return nullptr;
      plist_dict_set_item(out.get(), key.c_str(), child.release());
    }
    return out;
  }
};

}  // namespace

std::optional<Value> parse(std::span<const uint8_t> bytes, const Limits& limits) {
  if (bytes.empty() || bytes.size() > limits.maxBytes ||
      bytes.size() > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  if (startsWith(bytes, kBinaryMagic)) {
    if (!detail::binaryIsSafeToParse(bytes, limits)) return std::nullopt;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
  } else {
    if (startsWith(bytes, kUtf8Bom)) bytes = bytes.subspan(kUtf8Bom.size());
    if (!detail::xmlIsSafeToParse(bytes, limits)) return std::nullopt;
    // libplist's XML lexer works on C strings; give it a terminated copy rather than trust it to stop at
    // `length`.
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    plist_from_xml(text.c_str(), static_cast<uint32_t>(text.size()), &root);
  }
  const NodePtr owner(root);
  if (!root) return std::nullopt;
  return toValue(root, 0, limits);
}

std::vector<uint8_t> serialize(const Value& value, Format format, const Limits& limits) {
  Builder builder{limits};
  const NodePtr root = builder.node(value, 0);
  if (!root) return {};
  char* encoded = nullptr;
  uint32_t length = 0;
  if (format == Format::Xml) {
    plist_to_xml(root.get(), &encoded, &length);
  } else {
    plist_to_bin(root.get(), &encoded, &length);
  }
  const std::unique_ptr<char, void (*)(char*)> owner(
      encoded, format == Format::Xml ? plist_to_xml_free : plist_to_bin_free);
  if (!encoded || length == 0 || length > limits.maxBytes) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(encoded);
  return std::vector<uint8_t>(bytes, bytes + length);
}

}  // namespace plist
