// Value comparison and the dictionary helpers.
#include "plist/property_list.h"

#include <algorithm>

namespace plist {

bool Value::operator==(const Value& other) const {
  return content == other.content;
}

const Value* find(const Dictionary& dict, std::string_view key) {
  const auto it =
      std::find_if(dict.begin(), dict.end(), [&](const auto& entry) { return entry.first == key; });
  return it == dict.end() ? nullptr : &it->second;
}

Value* find(Dictionary& dict, std::string_view key) {
  return const_cast<Value*>(find(static_cast<const Dictionary&>(dict), key));
}

void set(Dictionary& dict, std::string key, Value value) {
  if (Value* existing = find(dict, key)) {
    *existing = std::move(value);
  } else {
    dict.emplace_back(std::move(key), std::move(value));
  }
}

bool remove(Dictionary& dict, std::string_view key) {
  const auto it =
      std::find_if(dict.begin(), dict.end(), [&](const auto& entry) { return entry.first == key; });
  if (it == dict.end()) return false;
  dict.erase(it);
  return true;
}

}  // namespace plist
