// The root class NSObject: allocation, initialisation and the introspection every object answers.
#include "objc/NSObject.h"

#include "class_internals.h"
#include "objc/define.h"

namespace objc {
namespace {

id alloc(id self, SEL) {
  return class_createInstance(static_cast<ClassObject*>(self.get()));
}
id init(id self, SEL) {
  return self;
}
id new_(id self, SEL) {
  return msg::init(msg::alloc(self));
}
id copy(id self, SEL) {
  return self;
}
Class classOf(id self, SEL) {
  Class isa = self->isa();
  // A class object's class is the class itself, as the platform answers it.
  return internals(isa).meta ? isa : static_cast<ClassObject*>(self.get());
}
bool isKindOfClass(id self, SEL, Class cls) {
  return self->isa()->isSubclassOf(cls);
}
bool respondsToSelector(id self, SEL, SEL sel) {
  return class_respondsToSelector(self->isa(), sel);
}
bool isEqual(id self, SEL, id other) {
  return other && self->isEqual(*other);
}
uint64_t hash(id self, SEL) {
  return self->hash();
}

Class registerNSObject() {
  ClassBuilder<Object> root("NSObject", nullptr);
  root.classImp(msg::alloc, &alloc)
      .classImp(msg::new_, &new_)
      .imp(msg::init, &init)
      .imp(msg::copy, &copy)
      .imp(msg::class_, &classOf)
      .imp(msg::isKindOfClass, &isKindOfClass)
      .imp(msg::respondsToSelector, &respondsToSelector)
      .imp(msg::isEqual, &isEqual)
      .imp(msg::hash, &hash);
  return root.cls();
}

}  // namespace

Class NSObjectClass() {
  static const Class root = registerNSObject();
  return root;
}

}  // namespace objc
