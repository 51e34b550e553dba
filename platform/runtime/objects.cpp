// Objects: their reference counts, weak references and associated values.
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/thread_safety.h"
#include "class_internals.h"
#include "objc/runtime.h"

namespace objc {
namespace {

std::atomic<size_t> liveObjects{0};

}  // namespace

struct AssociationTable {
  base::Mutex lock;
  std::vector<std::pair<const void*, id>> entries VITREO_GUARDED_BY(lock);
};

Object::Object() {
  liveObjects.fetch_add(1, std::memory_order_relaxed);
}

Object::~Object() {
  if (isa_) internals(isa_).instances.fetch_sub(1, std::memory_order_relaxed);
  liveObjects.fetch_sub(1, std::memory_order_relaxed);
  if (WeakControl* control = weak_.load(std::memory_order_acquire)) control->release();
  // Associated values are released here, with no lock held; their own destruction may run any code.
  delete associations_.load(std::memory_order_acquire);
}

void Object::retain() const noexcept {
  if (refs_.load(std::memory_order_relaxed) >= kImmortal) return;
  refs_.fetch_add(1, std::memory_order_relaxed);
}

void Object::release() const noexcept {
  if (refs_.load(std::memory_order_relaxed) >= kImmortal) return;
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // From now on retain and release leave the count alone and tryRetain fails: a reference taken during the
  // destruction cannot bring the object back, nor destroy it twice.
  refs_.store(kDying, std::memory_order_relaxed);
  if (WeakControl* control = weak_.load(std::memory_order_acquire)) {
    control->acquire();
    control->object.store(nullptr, std::memory_order_relaxed);
    control->unlock();
  }
  destroy();
}

void Object::destroy() const {
  delete this;
}

bool Object::tryRetain() const noexcept {
  uint32_t n = refs_.load(std::memory_order_relaxed);
  while (n != 0) {
    if (n == kDying) return false;
    if (n >= kImmortal) return true;
    if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

size_t Object::liveCount() noexcept {
  return liveObjects.load(std::memory_order_relaxed);
}

WeakControl* weakControlOf(const Object& object) {
  WeakControl* control = object.weak_.load(std::memory_order_acquire);
  if (control) return control;
  // A weak reference first made during the destruction reads null from the start.
  auto* fresh =
      new WeakControl(object.refs_.load(std::memory_order_relaxed) == Object::kDying ? nullptr : &object);
  if (object.weak_.compare_exchange_strong(control, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return control;
}

AssociationTable& associationsOf(const Object& object) {
  AssociationTable* table = object.associations_.load(std::memory_order_acquire);
  if (table) return *table;
  auto* fresh = new AssociationTable();
  if (object.associations_.compare_exchange_strong(table, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *table;
}

void setClass(Object& object, Class cls) {
  if (object.isa_) internals(object.isa_).instances.fetch_sub(1, std::memory_order_relaxed);
  object.isa_ = cls;
  if (cls) internals(cls).instances.fetch_add(1, std::memory_order_relaxed);
}

// ---- Associated objects
// --------------------------------------------------------------------------------------

void objc_setAssociatedObject(const id& object, const void* key, const id& value, objc_AssociationPolicy) {
  if (!object) return;
  AssociationTable& table = associationsOf(*object);
  id previous;  // released after the lock is dropped
  {
    base::MutexLock lock(table.lock);
    auto it =
        std::find_if(table.entries.begin(), table.entries.end(), [&](auto& e) { return e.first == key; });
    if (it != table.entries.end()) {
      previous = std::exchange(it->second, value);
      if (!value) table.entries.erase(it);
    } else if (value) {
      table.entries.emplace_back(key, value);
    }
  }
}

id objc_getAssociatedObject(const id& object, const void* key) {
  if (!object) return nil;
  AssociationTable& table = associationsOf(*object);
  base::MutexLock lock(table.lock);
  for (auto& [k, v] : table.entries)
    if (k == key) return v;
  return nil;
}

}  // namespace objc
