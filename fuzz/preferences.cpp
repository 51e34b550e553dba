// Preference files as SpringBoard reads them: the bytes become the domain's file in a device root, then the
// domain is read whole, by key, and through NSUserDefaults. Whatever the file holds, reading never crashes,
// the domain is a dictionary (empty when unreadable) and the three readers agree on every setting.
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>

#include "check.h"
#include "device/paths.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "foundation/preferences.h"

namespace {

constexpr const char* kDomain = "com.ondrel.vitreo";
std::filesystem::path file;

// Equal values: collections (which compare by identity) element by element, NaN as NaN, everything else by
// isEqual.
bool same(const objc::id& a, const objc::id& b) {
  if (!a || !b) return !a && !b;
  if (auto x = objc::cast<fnd::Array>(a)) {
    auto y = objc::cast<fnd::Array>(b);
    if (!y || x->items().size() != y->items().size()) return false;
    for (size_t i = 0; i < x->items().size(); ++i)
      if (!same(x->items()[i], y->items()[i])) return false;
    return true;
  }
  if (auto x = objc::cast<fnd::Dictionary>(a)) {
    auto y = objc::cast<fnd::Dictionary>(b);
    if (!y || x->entries().size() != y->entries().size()) return false;
    for (const auto& [key, value] : x->entries())
      if (!same(value, y->objectForKey(key))) return false;
    return true;
  }
  // A number that is not a number, read two ways, is the same value although it equals nothing.
  if (auto x = objc::cast<fnd::Number>(a)) {
    auto y = objc::cast<fnd::Number>(b);
    if (y && std::isnan(x->doubleValue()) && std::isnan(y->doubleValue())) return true;
  }
  if (auto x = objc::cast<fnd::Date>(a)) {
    auto y = objc::cast<fnd::Date>(b);
    return y && x->secondsSince2001() == y->secondsSince2001();
  }
  return a->isEqual(*b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  device::setRoot(fuzz::scratchFolder("vitreo-fuzz"));
  file = fnd::preferences::fileOf(kDomain);
  std::filesystem::create_directories(file.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::writeInput(file, data, size);

  objc::id domain = fnd::preferences::readDomain(kDomain);
  auto entries = objc::cast<fnd::Dictionary>(domain);
  FUZZ_CHECK(entries != nullptr);
  // One of the settings the tweak reads, in turn.
  static const char* const keys[] = {"blurslid", "blurcolor", "customenabled", "darkblurenabled",
                                     "musiccolorenabled"};
  static size_t turn = 0;
  const char* key = keys[turn++ % std::size(keys)];
  objc::id byKey = fnd::preferences::read(kDomain, key);
  objc::id byDefaults = msg::objectForKey_inDomain(msg::standardUserDefaults(NSUserDefaults),
                                                   fnd::string(key), fnd::string(kDomain));
  FUZZ_CHECK(same(byKey, byDefaults));
  FUZZ_CHECK(same(byKey, entries->objectForKey(fnd::string(key))));
  return 0;
}
