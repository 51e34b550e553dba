// Foundation's value classes and their messages.
#include "foundation/objects.h"

#include <cmath>
#include <mutex>
#include <unordered_set>

#include "foundation/Foundation.h"
#include "objc/define.h"

namespace fnd {

// Implements comparison and conversion for the value classes and exposes them as messages. The
// free functions are the message bodies: they cast self to its C++ class without a check, so each
// must be registered only for that class or its subclasses, which registerValueClasses does.
// Mutable collections share the storage and readers of the immutable ones and add the writers.
bool String::isEqual(const Object& other) const {
  auto* s = dynamic_cast<const String*>(&other);
  return s && s->text_ == text_;
}

double Number::doubleValue() const {
  return std::visit([](auto v) { return static_cast<double>(v); }, value_);
}
// Fractions are cut toward zero, so 2.7 gives 2 and -2.7 gives -2; a bool gives 0 or 1.
int64_t Number::integerValue() const {
  if (auto* d = std::get_if<double>(&value_)) {
    // Out-of-range and NaN values saturate instead of overflowing.
    if (std::isnan(*d)) return 0;
    // The literal is 2^63, one more than INT64_MAX, which a double cannot hold exactly. The test
    // must include equality, because casting 2^63 itself would be undefined.
    if (*d >= 9.2233720368547758e18) return INT64_MAX;
    if (*d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return std::visit([](auto v) { return static_cast<int64_t>(v); }, value_);
}
// Compares across kinds as doubles, in step with hash(): true, 1 and 1.0 are equal and form one
// dictionary key. Integers beyond 2^53 may compare equal to a neighbour, since both round to the
// same double.
bool Number::isEqual(const Object& other) const {
  auto* n = dynamic_cast<const Number*>(&other);
  return n && n->doubleValue() == doubleValue();
}

bool Data::isEqual(const Object& other) const {
  auto* d = dynamic_cast<const Data*>(&other);
  return d && d->bytes_ == bytes_;
}

// A nil key finds nothing: KeyHash and KeyEqual accept it, and setObjectForKey never stores one.
id Dictionary::objectForKey(const id& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? id() : it->second;
}

id string(std::string text) {
  return objc::make<String>(std::move(text));
}
id number(Number::Value value) {
  return objc::make<Number>(value);
}
id data(std::vector<uint8_t> bytes) {
  return objc::make<Data>(std::move(bytes));
}
std::optional<std::string> text(const id& object) {
  if (auto s = objc::cast<String>(object)) return s->text();
  return std::nullopt;
}

namespace {

// String messages
const char* utf8String(id self, objc::SEL) {
  // The pointer refers to the string object's own storage, so it must not be used after that
  // object is gone.
  return static_cast<String*>(self.get())->text().c_str();
}
// Counts UTF-8 bytes, not characters: "é" has length 2.
uint64_t stringLength(id self, objc::SEL) {
  return static_cast<String*>(self.get())->text().size();
}
id stringWithUTF8String(id, objc::SEL, const char* text) {
  return text ? string(text) : id();
}

// Number messages
float floatValue(id self, objc::SEL) {
  return static_cast<float>(static_cast<Number*>(self.get())->doubleValue());
}
double doubleValue(id self, objc::SEL) {
  return static_cast<Number*>(self.get())->doubleValue();
}
bool boolValue(id self, objc::SEL) {
  return static_cast<Number*>(self.get())->boolValue();
}
int64_t longLongValue(id self, objc::SEL) {
  return static_cast<Number*>(self.get())->integerValue();
}
// Widening is exact, so floatValue returns the same float, but doubleValue shows its rounding:
// 0.1f reads as about 0.100000001.
id numberWithFloat(id, objc::SEL, float v) {
  return number(static_cast<double>(v));
}
id numberWithDouble(id, objc::SEL, double v) {
  return number(v);
}
// Stored as the bool alternative, so isBool can still tell true from the integer 1.
id numberWithBool(id, objc::SEL, bool v) {
  return number(v);
}
id numberWithLongLong(id, objc::SEL, int64_t v) {
  return number(v);
}

// Data
uint64_t dataLength(id self, objc::SEL) {
  return static_cast<Data*>(self.get())->bytes().size();
}

// Arrays
uint64_t arrayCount(id self, objc::SEL) {
  return static_cast<Array*>(self.get())->items().size();
}
// An index past the end yields nil instead of raising an exception.
id objectAtIndex(id self, objc::SEL, uint64_t index) {
  auto& items = static_cast<Array*>(self.get())->items();
  return index < items.size() ? items[index] : id();
}
void addObject(id self, objc::SEL, id object) {
  if (object) static_cast<Array*>(self.get())->items().push_back(std::move(object));
}
// Here self is the class that received the message, so NSMutableArray and NSMutableDictionary,
// which inherit this, create instances of their own kind.
id newInstance(id self, objc::SEL) {
  return objc::class_createInstance(static_cast<objc::ClassObject*>(self.get()));
}
// A shallow copy: the new array has its own list but refers to the same elements. The result is
// immutable even when the source is a mutable array.
id arrayCopy(id self, objc::SEL) {
  return objc::make<Array>(static_cast<Array*>(self.get())->items());
}
id arrayMutableCopy(id self, objc::SEL) {
  return objc::make<MutableArray>(static_cast<Array*>(self.get())->items());
}

// Dictionaries
uint64_t dictionaryCount(id self, objc::SEL) {
  return static_cast<Dictionary*>(self.get())->entries().size();
}
id objectForKey(id self, objc::SEL, id key) {
  return static_cast<Dictionary*>(self.get())->objectForKey(key);
}
// A nil object removes the key, and a nil key is ignored. When an equal key is already present,
// its key object stays and only the value changes.
void setObjectForKey(id self, objc::SEL, id object, id key) {
  if (!key) return;
  auto& entries = static_cast<Dictionary*>(self.get())->entries();
  if (object)
    entries[key] = std::move(object);
  else
    entries.erase(key);
}
void removeObjectForKey(id self, objc::SEL, id key) {
  static_cast<Dictionary*>(self.get())->entries().erase(key);
}
id dictionaryCopy(id self, objc::SEL) {
  return objc::make<Dictionary>(static_cast<Dictionary*>(self.get())->entries());
}
id dictionaryMutableCopy(id self, objc::SEL) {
  return objc::make<MutableDictionary>(static_cast<Dictionary*>(self.get())->entries());
}

}  // namespace

// NSArray and NSDictionary are built before their mutable subclasses, which take them as parents.
// The writers are registered on the mutable classes alone; that is what keeps the others immutable
// to message senders, as the C++ storage is the same.
void registerValueClasses() {
  using objc::ClassBuilder;
  objc::Class root = objc::NSObjectClass();
  ClassBuilder<String>("NSString", root)
      .imp(msg::UTF8String, &utf8String)
      .imp(msg::length, &stringLength)
      .classImp(msg::stringWithUTF8String, &stringWithUTF8String);
  ClassBuilder<Number>("NSNumber", root)
      .imp(msg::floatValue, &floatValue)
      .imp(msg::doubleValue, &doubleValue)
      .imp(msg::boolValue, &boolValue)
      .imp(msg::longLongValue, &longLongValue)
      .classImp(msg::numberWithFloat, &numberWithFloat)
      .classImp(msg::numberWithDouble, &numberWithDouble)
      .classImp(msg::numberWithBool, &numberWithBool)
      .classImp(msg::numberWithLongLong, &numberWithLongLong);
  ClassBuilder<Data>("NSData", root).imp(msg::length, &dataLength);
  ClassBuilder<Date>("NSDate", root);
  ClassBuilder<Array> array("NSArray", root);
  array.imp(msg::count, &arrayCount)
      .imp(msg::objectAtIndex, &objectAtIndex)
      .imp(msg::copy, &arrayCopy)
      .imp(msg::mutableCopy, &arrayMutableCopy)
      .classImp(msg::array, &newInstance);
  ClassBuilder<MutableArray>("NSMutableArray", array).imp(msg::addObject, &addObject);
  ClassBuilder<Dictionary> dictionary("NSDictionary", root);
  dictionary.imp(msg::count, &dictionaryCount)
      .imp(msg::objectForKey, &objectForKey)
      .imp(msg::copy, &dictionaryCopy)
      .imp(msg::mutableCopy, &dictionaryMutableCopy)
      .classImp(msg::dictionary, &newInstance);
  ClassBuilder<MutableDictionary>("NSMutableDictionary", dictionary)
      .imp(msg::setObject_forKey, &setObjectForKey)
      .imp(msg::removeObjectForKey, &removeObjectForKey);
}

}  // namespace fnd

// Each evaluation makes a new object, so two equal literals match by isEqual, not by pointer.
objc::id operator""_ns(const char* text, size_t length) {
  return fnd::string(std::string(text, length));
}
