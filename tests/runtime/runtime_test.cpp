// Classes by name, message sending, method addition and type checking.
#include <gtest/gtest.h>

#include <string>

#include "objc/NSObject.h"
#include "objc/define.h"

namespace {

using objc::Class;
using objc::id;
using objc::SEL;

// Registers a C++ counter as a runtime class and drives it through messages: lookup by name,
// allocation, sends to nil, unknown selectors, mismatched signatures and methods added at run
// time. A message object pairs a selector with a C++ signature, and a send checks that signature
// against the type encoding the method was registered with. The class is registered once per
// process and shared by the tests, so its instance count and any method added to it outlive a
// single test.
struct Counter : objc::Object {
  int64_t value = 0;
  void add(int64_t n) { value += n; }
  int64_t current() const { return value; }
  static id make() { return objc::make<Counter>(); }
};

namespace msg {
using namespace ::msg;
inline constexpr objc::Message<"add:", void(int64_t)> add;
inline constexpr objc::Message<"current", int64_t()> current;
inline constexpr objc::Message<"make", id()> make;
// Shares the selector of the message above but encodes as "d@:" where the method is "q@:", so only
// the return type differs.
inline constexpr objc::Message<"current", double()> currentAsDouble;  // deliberately wrong
inline constexpr objc::Message<"neverDefined", int64_t()> neverDefined;
}  // namespace msg

Class counterClass() {
  // The static local runs the builder on the first call only; later calls return the same class,
  // whichever test comes first.
  static Class cls = objc::ClassBuilder<Counter>("TestCounter", objc::NSObjectClass())
                         .method<&Counter::add>(msg::add)
                         .method<&Counter::current>(msg::current)
                         .classMethod<&Counter::make>(msg::make)
                         .cls();
  return cls;
}

TEST(Classes, AreFoundByNameWithTheirSuperclassChain) {
  Class counter = counterClass();
  EXPECT_EQ(objc::objc_getClass("TestCounter"), counter);
  EXPECT_EQ(objc::NSClassFromString("TestCounter"), counter);
  EXPECT_EQ(objc::class_getSuperclass(counter), objc::NSObjectClass());
  EXPECT_EQ(objc::objc_getClass("NoSuchClass"), nullptr);
  EXPECT_TRUE(counter->isSubclassOf(objc::NSObjectClass()));
  // The null superclass passed here has no effect, because the name is already registered.
  EXPECT_EQ(objc::objc_registerClass("TestCounter", nullptr), counter) << "a taken name keeps its class";
}

TEST(Messages, ReachTheCppMembersAndClassMethods) {
  id counter = msg::make(counterClass());
  msg::add(counter, 5);
  msg::add(counter, 2);
  EXPECT_EQ(msg::current(counter), 7);
  EXPECT_EQ(msg::class_(counter), counterClass());
  EXPECT_TRUE(msg::isKindOfClass(counter, objc::NSObjectClass()));
  EXPECT_TRUE(msg::respondsToSelector(counter, msg::add.sel()));
  EXPECT_FALSE(msg::respondsToSelector(counter, msg::neverDefined.sel()));
}

TEST(Messages, AllocThenInitMakesAnInstanceOfTheReceivingClass) {
  id counter = msg::init(msg::alloc(counterClass()));
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->isa(), counterClass());
  EXPECT_EQ(counterClass()->instanceCount(), 1u);
  // Dropping the only reference destroys the object, which brings the count from 1 back to 0. An
  // instance still held elsewhere would break both counts.
  counter = nullptr;
  EXPECT_EQ(counterClass()->instanceCount(), 0u);
}

TEST(Messages, ToNilDoNothingAndYieldZero) {
  id nothing;
  msg::add(nothing, 3);
  EXPECT_EQ(msg::current(nothing), 0);
  EXPECT_EQ(msg::make(nothing), nullptr);
  EXPECT_FALSE(msg::isKindOfClass(nothing, objc::NSObjectClass()));
}

TEST(Messages, AnUnknownSelectorYieldsZeroWithoutCallingAnything) {
  id counter = msg::make(counterClass());
  EXPECT_EQ(msg::neverDefined(counter), 0);
}

TEST(Messages, WithTheWrongSignatureAreRefused) {
  id counter = msg::make(counterClass());
  msg::add(counter, 4);
#ifdef NDEBUG
  EXPECT_EQ(msg::currentAsDouble(counter), 0.0) << "refused, the int64 method never runs as a double one";
#else
  // The mismatch ends the process in this build, so the send runs in a child process and its error
  // output is matched.
  EXPECT_DEATH(msg::currentAsDouble(counter), "sent as \"d@:\" but the method's types are \"q@:\"");
#endif
}

// An added method, as a tweak adds one: a plain function with the receiver and the selector.
int64_t addedGetter(id, SEL) {
  return 42;
}
int64_t otherGetter(id, SEL) {
  return -1;
}
inline constexpr objc::Message<"answer", int64_t()> answer;

TEST(AddMethod, AddsUnlessTheClassItselfHasTheSelector) {
  Class counter = counterClass();
  // The cast erases the function's C++ type, so the string must describe it: q for the int64
  // result, @ for the receiver, : for the selector.
  EXPECT_TRUE(objc::class_addMethod(counter, answer.sel(), reinterpret_cast<objc::IMP>(&addedGetter), "q@:"));
  id object = msg::make(counter);
  EXPECT_EQ(answer(object), 42);

  EXPECT_FALSE(
      objc::class_addMethod(counter, answer.sel(), reinterpret_cast<objc::IMP>(&otherGetter), "q@:"));
  EXPECT_EQ(answer(object), 42) << "the existing method stays";
}

TEST(AddMethod, AnInheritedMethodDoesNotCountAsTheClassOwn) {
  Class sub = objc::objc_registerClass("TestCounterChild", counterClass());
  // These types carry offsets, yet the send below, encoded as "q@:", still matches them.
  EXPECT_TRUE(
      objc::class_addMethod(sub, msg::current.sel(), reinterpret_cast<objc::IMP>(&addedGetter), "q16@0:8"));
  EXPECT_EQ(msg::current(msg::alloc(sub)), 42);
  EXPECT_EQ(msg::current(msg::alloc(counterClass())), 0) << "the superclass keeps its own";
}

TEST(AddMethod, ToANilClassDoesNothing) {
  EXPECT_FALSE(
      objc::class_addMethod(nullptr, answer.sel(), reinterpret_cast<objc::IMP>(&addedGetter), "q@:"));
}

TEST(TypeEncodings, ComeFromTheCppSignatureAndIgnoreOffsets) {
  EXPECT_EQ(objc::methodEncoding<void>(), "v@:");
  EXPECT_EQ((objc::methodEncoding<void, id>()), "v@:@");
  EXPECT_EQ((objc::methodEncoding<id>()), "@@:");
  // After v@: for the result, receiver and selector come the arguments in order: B bool, d double,
  // q int64, : selector, # class.
  EXPECT_EQ((objc::methodEncoding<void, bool, double, int64_t, SEL, Class>()), "v@:Bdq:#");
  EXPECT_EQ(objc::stripOffsets("v24@0:8@16"), "v@:@");
}

}  // namespace
