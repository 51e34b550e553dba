// The runtime: its registry of classes and selectors, message lookup and method replacement (objects.cpp:
// the objects themselves).
#include "objc/runtime.h"

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "class_internals.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <algorithm>
#include "objc/NSObject.h"
#include "substrate/substrate.h"

namespace objc {

namespace {
// Guards the registry below (the classes by name and by type, and every class's method table): shared for
// lookups, exclusive for changes.
base::SharedMutex runtimeLock;
}  // namespace

struct RuntimeAccess {
  static Class makeClass(std::string_view name, Class super, Factory factory, Class meta) {
    auto* cls = new ClassData();
    cls->name = std::string(name);
    cls->super = super;
    cls->meta = meta;
    cls->factory = factory;
    cls->methods = new MethodTable();
    return cls;
  }
  static Factory factory(Class cls) {
    for (Class c = cls; c; c = internals(c).super)
      if (internals(c).factory) return internals(c).factory;
    return nullptr;
  }
  static MethodTable& methods(Class cls) VITREO_REQUIRES_SHARED(runtimeLock) {
    return *internals(cls).methods;
  }
  static void setIsa(Class object, Class isa) { internals(object).setIsa(isa); }
  static void setSuper(Class object, Class super) { internals(object).super = super; }
};

// Classes, selectors and method entries are never freed, so pointers to them stay valid after the lock is
// dropped; an entry's implementation is not: it changes under the exclusive lock, so a reader copies it while
// holding the lock.
namespace {

// The `is_transparent` tag, paired with `std::equal_to<>`, lets the maps be searched with a
// string_view without building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

std::unordered_map<std::string, Class, StringHash, std::equal_to<>>& classesByName()
    VITREO_REQUIRES_SHARED(runtimeLock) {
  static base::NeverDestroyed<std::unordered_map<std::string, Class, StringHash, std::equal_to<>>> table;
  return *table;
}
std::unordered_map<std::type_index, Class>& classesByType() VITREO_REQUIRES_SHARED(runtimeLock) {
  static base::NeverDestroyed<std::unordered_map<std::type_index, Class>> table;
  return *table;
}

base::Mutex selectorLock;
std::unordered_map<std::string, std::unique_ptr<SelectorInfo>, StringHash, std::equal_to<>>& selectors()
    VITREO_REQUIRES(selectorLock) {
  static base::NeverDestroyed<
      std::unordered_map<std::string, std::unique_ptr<SelectorInfo>, StringHash, std::equal_to<>>>
      table;
  return *table;
}

const MethodEntry* findOwn_locked(Class cls, SEL sel) VITREO_REQUIRES_SHARED(runtimeLock) {
  auto it = RuntimeAccess::methods(cls).entries.find(sel);
  return it == RuntimeAccess::methods(cls).entries.end() ? nullptr : &it->second;
}

const MethodEntry* find_locked(Class cls, SEL sel) VITREO_REQUIRES_SHARED(runtimeLock) {
  for (Class c = cls; c; c = internals(c).super)
    if (const MethodEntry* m = findOwn_locked(c, sel)) return m;
  return nullptr;
}

// Reports each (class, selector) problem once, so hostile input cannot flood the log.
void reportOnce(const std::string& key, const std::string& message) {
  static base::Mutex lock;
  static std::set<std::string> seen VITREO_GUARDED_BY(lock);
  {
    base::MutexLock guard(lock);
    if (!seen.insert(key).second) return;
  }
  std::fprintf(stderr, "objc: %s\n", message.c_str());
}

// A send or a hook whose C++ signature disagrees with the method's type string is refused: in debug builds
// the program stops, naming both encodings; otherwise it is reported once.
void refuseMismatch(const std::string& what) {
#ifndef NDEBUG
  std::fprintf(stderr, "objc: %s\n", what.c_str());
  std::abort();
#else
  reportOnce(what, what);
#endif
}

// A metaclass has no metaclass of its own, so a null `meta` means a class method and gives "+[",
// while an ordinary class gives "-[".
std::string methodName(Class cls, SEL sel) {
  return std::string(internals(cls).meta ? "-[" : "+[") + class_getName(cls) + " " + sel_getName(sel) + "]";
}

}  // namespace

Class registeredClassFor(const std::type_info& type) {
  base::ReaderLock lock(runtimeLock);
  auto it = classesByType().find(std::type_index(type));
  return it == classesByType().end() ? nullptr : it->second;
}

// ---- Selectors and classes
// -----------------------------------------------------------------------------------

SEL sel_registerName(std::string_view name) {
  base::MutexLock lock(selectorLock);
  auto& table = selectors();
  auto it = table.find(name);
  if (it != table.end()) return it->second.get();
  auto info = std::make_unique<SelectorInfo>(SelectorInfo{std::string(name)});
  SEL sel = info.get();
  table.emplace(std::string(name), std::move(info));
  return sel;
}

const char* sel_getName(SEL sel) {
  return sel ? sel->name.c_str() : "<null selector>";
}

const std::string& ClassObject::name() const {
  return internals(this).name;
}
Class ClassObject::superclass() const {
  return internals(this).super;
}
bool ClassObject::isMetaclass() const {
  return internals(this).meta == nullptr;
}
Class ClassObject::metaclass() const {
  return internals(this).meta;
}
size_t ClassObject::instanceCount() const {
  return internals(this).instances.load(std::memory_order_relaxed);
}
// A class counts as a subclass of itself. A null `other` gives false, since the loop ends before
// comparing a null link.
bool ClassObject::isSubclassOf(Class other) const {
  for (const ClassObject* c = this; c; c = internals(c).super)
    if (c == other) return true;
  return false;
}

Class objc_getClass(std::string_view name) {
  base::ReaderLock lock(runtimeLock);
  auto it = classesByName().find(name);
  return it == classesByName().end() ? nullptr : it->second;
}

Class object_getClass(const id& object) {
  return object ? object->isa() : nullptr;
}
const char* class_getName(Class cls) {
  return cls ? internals(cls).name.c_str() : "nil";
}
Class class_getSuperclass(Class cls) {
  return cls ? internals(cls).super : nullptr;
}

Class objc_registerClass(std::string_view name, Class superclass, Factory factory) {
  base::WriterLock lock(runtimeLock);
  auto& byName = classesByName();
  if (auto it = byName.find(name); it != byName.end()) return it->second;
  Class meta =
      RuntimeAccess::makeClass(name, superclass ? internals(superclass).meta : nullptr, nullptr, nullptr);
  Class cls = RuntimeAccess::makeClass(name, superclass, factory, meta);
  // The root metaclass inherits from the root class, so class objects answer the root's instance methods too.
  if (!superclass) RuntimeAccess::setSuper(meta, cls);
  RuntimeAccess::setIsa(cls, meta);
  RuntimeAccess::setIsa(meta, meta);
  byName.emplace(std::string(name), cls);
  return cls;
}

void objc_bindType(Class cls, const std::type_info& type) {
  if (!cls) return;
  base::WriterLock lock(runtimeLock);
  classesByType()[std::type_index(type)] = cls;
}

id class_createInstance(Class cls) {
  // Metaclasses must be refused here: their superclass chain ends in the root class, so the
  // factory search would otherwise find the root's factory and make an object from it.
  if (!cls || !internals(cls).meta) return nil;
  Factory factory = RuntimeAccess::factory(cls);
  if (!factory) return nil;
  // A factory's object already carries its creator's reference, so it is adopted; retaining it
  // instead would leak it.
  id object = id::adopt(factory());
  // The class is the one asked for, not the one that supplied the factory, so a subclass with an
  // inherited factory still gets its own methods.
  setClass(*object, cls);
  return object;
}

// ---- Methods
// -------------------------------------------------------------------------------------------------

IMP class_getMethodImplementation(Class cls, SEL sel) {
  if (!cls || !sel) return nullptr;
  base::ReaderLock lock(runtimeLock);
  const MethodEntry* m = find_locked(cls, sel);
  return m ? m->imp : nullptr;
}

const char* class_getMethodTypes(Class cls, SEL sel) {
  if (!cls || !sel) return nullptr;
  base::ReaderLock lock(runtimeLock);
  const MethodEntry* m = find_locked(cls, sel);
  return m ? m->types.c_str() : nullptr;
}

bool class_respondsToSelector(Class cls, SEL sel) {
  return class_getMethodImplementation(cls, sel) != nullptr;
}

bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types) {
  if (!cls || !sel || !imp) return false;
  base::WriterLock lock(runtimeLock);
  auto& entries = RuntimeAccess::methods(cls).entries;
  if (entries.count(sel)) return false;
  entries.emplace(sel, MethodEntry{imp, stripOffsets(types ? types : "")});
  return true;
}

IMP class_replaceMethod(Class cls, SEL sel, IMP imp) {
  if (!cls || !sel || !imp) return nullptr;
  base::WriterLock lock(runtimeLock);
  auto& entries = RuntimeAccess::methods(cls).entries;
  if (auto it = entries.find(sel); it != entries.end()) return std::exchange(it->second.imp, imp);
  const MethodEntry* inherited = find_locked(internals(cls).super, sel);
  if (!inherited) return nullptr;
  // An inherited method is overridden in `cls` alone, with the inherited types.
  entries.emplace(sel, MethodEntry{imp, inherited->types});
  return inherited->imp;
}

bool replaceMethodSavingPrevious(Class cls, SEL sel, IMP imp, IMP* slot, std::string_view types) {
  std::string found;
  {
    base::WriterLock lock(runtimeLock);
    const MethodEntry* current = find_locked(cls, sel);
    if (!current) return false;
    if (types.empty() || current->types == stripOffsets(types)) {
      // The slot is filled before the replacement can be reached.
      *slot = current->imp;
      auto& entries = RuntimeAccess::methods(cls).entries;
      if (auto it = entries.find(sel); it != entries.end())
        it->second.imp = imp;
      else
        entries.emplace(sel, MethodEntry{imp, current->types});
      return true;
    }
    found = current->types;
  }
  refuseMismatch(methodName(cls, sel) + ": replacement is \"" + stripOffsets(types) +
                 "\" but the method's types are \"" + found + "\"; not installed");
  return false;
}

std::string stripOffsets(std::string_view types) {
  std::string out;
  out.reserve(types.size());
  // Drops every digit wherever it stands, so "q16@0:8" becomes "q@:".
  for (char c : types)
    if (c < '0' || c > '9') out.push_back(c);
  return out;
}

namespace detail {

namespace {

// What a send needs of a method, copied while the lock is held: the implementation can be replaced at any
// moment after the lock is dropped.
struct Found {
  bool exists = false;
  bool typesMatch = false;
  IMP imp = nullptr;
  std::string types;  // the method's own, kept only for a mismatch's message
};

Found findForSend_locked(Class cls, SEL sel, const std::string& expected)
    VITREO_REQUIRES_SHARED(runtimeLock) {
  Found found;
  const MethodEntry* m = find_locked(cls, sel);
  if (!m) return found;
  found.exists = true;
  found.typesMatch = m->types == expected;
  if (found.typesMatch)
    found.imp = m->imp;
  else
    found.types = m->types;
  return found;
}

// Turns the copied result into an implementation or a report. It must run without the runtime
// lock, as it builds strings, prints and may stop the program.
IMP checked(const Found& m, Class cls, SEL sel, const std::string& expected) {
  if (!m.exists) {
    reportOnce(std::string(class_getName(cls)) + " " + sel_getName(sel),
               methodName(cls, sel) + ": unrecognized selector; the message does nothing");
    return nullptr;
  }
  if (!m.typesMatch) {
    refuseMismatch(std::string("[") + class_getName(cls) + " " + sel_getName(sel) + "]: sent as \"" +
                   expected + "\" but the method's types are \"" + m.types + "\"; refused");
    return nullptr;
  }
  return m.imp;
}
}  // namespace

IMP lookupForSend(Class cls, SEL sel, const std::string& expectedTypes, const Object*) {
  if (!cls || !sel) return nullptr;
  Found m;
  {
    base::ReaderLock lock(runtimeLock);
    m = findForSend_locked(cls, sel, expectedTypes);
  }
  return checked(m, cls, sel, expectedTypes);
}

IMP lookupSuperForSend(Class cls, SEL sel, const std::string& expectedTypes, const Object*) {
  if (!cls || !sel) return nullptr;
  Class super = internals(cls).super;
  Found m;
  {
    base::ReaderLock lock(runtimeLock);
    m = findForSend_locked(super, sel, expectedTypes);
  }
  return checked(m, super ? super : cls, sel, expectedTypes);
}

// Stops the program in every build, unlike a mismatched send or hook, which aborts only in debug
// builds.
void reportRegistrationMismatch(Class cls, const char* selector, const std::string& declared,
                                const std::string& implemented) {
  std::fprintf(stderr, "objc: %s registers %s as \"%s\" but its message is declared \"%s\"\n",
               class_getName(cls), selector, implemented.c_str(), declared.c_str());
  std::abort();
}

}  // namespace detail

}  // namespace objc

void MSHookMessageEx(objc::Class cls, objc::SEL sel, objc::IMP replacement, objc::IMP* slot) {
  objc::detail::hookMessage(cls, sel, replacement, slot, {});
}

namespace objc::detail {
void hookMessage(Class cls, SEL sel, IMP replacement, IMP* slot, std::string_view types) {
  if (!slot) return;
  *slot = nullptr;
  if (!cls || !sel || !replacement) return;
  // A hook has no result to give: when the class has no such method, *slot stays null, which is how the
  // caller learns it.
  (void)replaceMethodSavingPrevious(cls, sel, replacement, slot, types);
}
}  // namespace objc::detail
