// The runtime's own records of classes and selectors, kept out of its public headers: other areas, the tweak
// and the preference bundle reach classes only through objc/runtime.h (by name, by message, by method
// replacement and addition). The runtime's sources and its tests include this.
//
// Every class object is a ClassData: ClassObject can be made by ClassData alone, so the runtime's cast from a
// Class to its record is always right, and reading a record costs no more than reading the class itself.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <unordered_map>

#include "objc/runtime.h"

namespace objc {

struct SelectorInfo {
  std::string name;
};

struct MethodEntry {
  IMP imp;
  std::string types;  // offsets stripped
};

struct MethodTable {
  std::unordered_map<SEL, MethodEntry> entries;
};

struct ClassData final : ClassObject {
  std::string name;
  Class super = nullptr;
  Class meta = nullptr;  // null for a metaclass
  Factory factory = nullptr;
  MethodTable* methods = nullptr;
  std::atomic<size_t> instances{0};

  // The object's isa, which only the runtime sets on a class object (to its metaclass).
  void setIsa(Class isa) { isa_ = isa; }
};

inline ClassData& internals(Class cls) {
  return static_cast<ClassData&>(*cls);
}
inline const ClassData& internals(const ClassObject* cls) {
  return static_cast<const ClassData&>(*cls);
}

// The hooking contract in one step (substrate/substrate.h's MSHookMessageEx): `*slot` gets what `cls`
// answers `sel` with, then `cls` answers with `imp`. Leaves `*slot` untouched and changes nothing when `cls`
// does not answer `sel`, or when `types` (the replacement's own type string) is given and differs from the
// method's: that mismatch is refused as a send's is (in debug builds the program stops). Returns whether the
// replacement was installed.
[[nodiscard]] bool replaceMethodSavingPrevious(Class cls, SEL sel, IMP imp, IMP* slot,
                                               std::string_view types = {});

}  // namespace objc
