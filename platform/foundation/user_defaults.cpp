// User defaults: preference domains stored as property lists under the device root.
//
// Nothing is cached: every lookup reads the domain's file as it is now, so a reload triggered by a
// notification sees what was written before the post. A missing, unreadable or corrupt file reads as an empty
// domain.

#include "base/thread_safety.h"
#include "device/paths.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "foundation/preferences.h"
#include "objc/define.h"
#include "plist/property_list.h"

namespace fnd {

namespace {

constexpr std::string_view kPreferencesFolder = "/var/mobile/Library/Preferences/";

// Converts recursively. An object of another kind gives nullopt, which makes write refuse it at
// the top level, but inside a container just that item is left out.
std::optional<plist::Value> toValue(const id& object) {
  if (auto s = objc::cast<String>(object)) return plist::Value(s->text());
  if (auto n = objc::cast<Number>(object)) {
    // Keeps the alternative the number holds, so a boolean is not stored as an integer.
    return std::visit([](auto v) { return plist::Value(v); }, n->value());
  }
  if (auto d = objc::cast<Data>(object)) return plist::Value(plist::Data{d->bytes()});
  if (auto d = objc::cast<Date>(object)) return plist::Value(plist::Date{d->secondsSince2001()});
  if (auto a = objc::cast<Array>(object)) {
    plist::Array items;
    // Leaving out an item closes the gap: with three items and the second not convertible, the
    // third is stored at index 1.
    for (const id& item : a->items())
      if (auto v = toValue(item)) items.push_back(std::move(*v));
    return plist::Value(std::move(items));
  }
  if (auto d = objc::cast<Dictionary>(object)) {
    plist::Dictionary entries;
    for (const auto& [key, item] : d->entries()) {
      auto name = text(key);
      auto v = toValue(item);
      // Going through set rather than appending keeps names unique: if two keys have the same
      // text, the one visited later supplies the value.
      if (name && v) plist::set(entries, *name, std::move(*v));
    }
    return plist::Value(std::move(entries));
  }
  return std::nullopt;
}

// Serialises writers in this process (it guards the files, not a field); the rename keeps readers in every
// process safe.
base::Mutex writeLock;

// Holds no state, as the domains live in their files; one shared instance therefore serves every
// caller.
class UserDefaults : public objc::Object {};

id standardUserDefaults(id, objc::SEL) {
  static const id defaults = objc::make<UserDefaults>();
  return defaults;
}
id objectForKeyInDomain(id, objc::SEL, id key, id domain) {
  auto name = text(key);
  auto where = text(domain);
  if (!name || !where) return nullptr;
  return preferences::read(*where, *name);
}
void setObjectForKeyInDomain(id, objc::SEL, id value, id key, id domain) {
  auto name = text(key);
  auto where = text(domain);
  // The message returns nothing, as on the device: a write that fails leaves the stored value as it was.
  if (name && where) (void)preferences::write(*where, *name, value);
}
void removeObjectForKeyInDomain(id, objc::SEL, id key, id domain) {
  auto name = text(key);
  auto where = text(domain);
  if (name && where) (void)preferences::write(*where, *name, nullptr);
}

}  // namespace

namespace preferences {

std::filesystem::path fileOf(std::string_view domain) {
  std::string device;
  if (domain.starts_with('/')) {
    device = std::string(domain);
    if (!device.ends_with(".plist")) device += ".plist";
  } else {
    device = std::string(kPreferencesFolder) + std::string(domain) + ".plist";
  }
  return device::hostPath(device);
}

// The way back from toValue, also recursive. A kind not tested here gives null, and containers
// leave such items out.
id objectFromValue(const plist::Value& value) {
  if (auto* b = value.get<bool>()) return number(*b);
  if (auto* i = value.get<int64_t>()) return number(*i);
  if (auto* d = value.get<double>()) return number(*d);
  if (auto* s = value.get<std::string>()) return string(*s);
  if (auto* d = value.get<plist::Data>()) return data(d->bytes);
  if (auto* d = value.get<plist::Date>()) return objc::make<Date>(d->secondsSince2001);
  if (auto* a = value.get<plist::Array>()) {
    std::vector<id> items;
    for (const auto& item : *a)
      if (id object = objectFromValue(item)) items.push_back(object);
    return objc::make<Array>(std::move(items));
  }
  if (auto* d = value.get<plist::Dictionary>()) {
    Dictionary::Map entries;
    for (const auto& [key, item] : *d)
      if (id object = objectFromValue(item)) entries[string(key)] = object;
    return objc::make<Dictionary>(std::move(entries));
  }
  return nullptr;
}

id readDomain(std::string_view domain) {
  auto value = plist::readFile(fileOf(domain));
  // A domain that cannot be read gives an empty dictionary rather than null, unlike read, where
  // null stands for a missing file, a root of another kind or an absent key.
  if (!value || !value->is<plist::Dictionary>()) return objc::make<Dictionary>();
  return objectFromValue(*value);
}

id read(std::string_view domain, std::string_view key) {
  auto value = plist::readFile(fileOf(domain));
  if (!value) return nullptr;
  auto* entries = value->get<plist::Dictionary>();
  if (!entries) return nullptr;
  const plist::Value* found = plist::find(*entries, key);
  return found ? preferences::objectFromValue(*found) : nullptr;
}

bool write(std::string_view domain, std::string_view key, const id& value) {
  base::MutexLock lock(writeLock);
  std::filesystem::path file = fileOf(domain);
  // An unreadable file is replaced by a domain holding just this key, as a settings cell does.
  plist::Dictionary entries;
  if (auto current = plist::readFile(file); current && current->is<plist::Dictionary>())
    entries = std::move(*current->get<plist::Dictionary>());
  if (value) {
    auto v = toValue(value);
    if (!v) return false;
    plist::set(entries, std::string(key), std::move(*v));
  } else {
    plist::remove(entries, key);
  }
  return plist::writeFileAtomically(file, plist::Value(std::move(entries)), plist::Format::Binary);
}

}  // namespace preferences

void registerUserDefaults() {
  objc::ClassBuilder<UserDefaults>("NSUserDefaults", objc::NSObjectClass())
      .classImp(msg::standardUserDefaults, &standardUserDefaults)
      .imp(msg::objectForKey_inDomain, &objectForKeyInDomain)
      .imp(msg::setObject_forKey_inDomain, &setObjectForKeyInDomain)
      .imp(msg::removeObjectForKey_inDomain, &removeObjectForKeyInDomain);
}

}  // namespace fnd
