// Method replacement with a saved slot, as tweaks install it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "objc/NSObject.h"
#include "objc/define.h"
#include "substrate/substrate.h"

namespace {

using objc::Class;
using objc::id;
using objc::SEL;

// The original and the replacement both append to this log, so its text gives the order in which
// they ran.
std::string calls;

struct Base : objc::Object {
  void greet() { calls += "base "; }
};

inline constexpr objc::Message<"greet", void()> greet;
// No class here gets a method for this selector.
inline constexpr objc::Message<"missing", void()> missing;

// Registered once per process and never reset, so a hook stays on the class once installed. The
// expected logs count on a class that starts without one.
Class baseClass() {
  static Class cls =
      objc::ClassBuilder<Base>("HookBase", objc::NSObjectClass()).method<&Base::greet>(greet).cls();
  return cls;
}
Class childClass() {
  static Class cls = objc::objc_registerClass("HookChild", baseClass());
  return cls;
}

// Filled by the install and called by the replacement, so it must hold the implementation of the
// latest hook before `greet` is sent to a hooked class.
void (*origGreet)(id, SEL);
void replacementGreet(id self, SEL _cmd) {
  origGreet(self, _cmd);
  calls += "replacement ";
}

TEST(Hooking, ReplacesTheClassOwnMethodAndSavesIt) {
  id object = msg::alloc(baseClass());
  calls.clear();
  greet(object);  // sent before the hook, so a stale lookup would show below
  MSHookMessageEx(baseClass(), greet.sel(), &replacementGreet, &origGreet);
  ASSERT_NE(origGreet, nullptr);
  greet(object);
  // The first "base" comes from the send before the hook; the other two words come from the one
  // send after it.
  EXPECT_EQ(calls, "base base replacement ");
}

TEST(Hooking, AnInheritedMethodIsReplacedInTheSubclassOnly) {
  calls.clear();
  // The child has no `greet` of its own, so the hook must give it one and leave the parent's
  // method as it was.
  MSHookMessageEx(childClass(), greet.sel(), &replacementGreet, &origGreet);
  ASSERT_NE(origGreet, nullptr) << "the slot holds the inherited implementation";
  greet(msg::alloc(childClass()));
  greet(msg::alloc(baseClass()));
  // The child's send logs the first two words, the parent's only the last.
  EXPECT_EQ(calls, "base replacement base ");
}

TEST(Hooking, AMissingSelectorOrClassInstallsNothingAndEmptiesTheSlot) {
  struct Case {
    const char* what;
    Class cls;
    SEL sel;
  };
  // Each row spoils one thing, the selector or the class, and leaves the other usable.
  for (const Case& c :
       {Case{"missing selector", baseClass(), missing.sel()}, Case{"missing class", nullptr, greet.sel()},
        Case{"null selector", baseClass(), nullptr}}) {
    origGreet = reinterpret_cast<void (*)(id, SEL)>(&replacementGreet);  // stale content must be cleared
    MSHookMessageEx(c.cls, c.sel, &replacementGreet, &origGreet);
    EXPECT_EQ(origGreet, nullptr) << c.what;
  }
  // Hooking a selector the class lacks must not add the method.
  EXPECT_FALSE(objc::class_respondsToSelector(baseClass(), missing.sel()));
  calls.clear();
  greet(msg::alloc(baseClass()));
  EXPECT_EQ(calls, "base ") << "nothing was installed";
}

TEST(Hooking, KeepsTheMethodTypes) {
  // "v@:" is a method that returns nothing and takes only the object and the selector; a hook must
  // leave that string as it was.
  MSHookMessageEx(baseClass(), greet.sel(), &replacementGreet, &origGreet);
  EXPECT_STREQ(objc::class_getMethodTypes(baseClass(), greet.sel()), "v@:");
}

// A replacement whose C++ signature does not give the method's type string would be called with the wrong
// arguments: it is refused as it is installed, as a send with the wrong signature is refused.
void (*origGreetWithNumber)(id, SEL, double);
void greetWithNumber(id, SEL, double) {
  calls += "mismatched ";
}
int64_t (*origGreetAnswering)(id, SEL);
int64_t greetAnswering(id, SEL) {
  calls += "mismatched ";
  return 1;
}

TEST(Hooking, AReplacementOfOtherTypesIsRefusedAtInstall) {
  Class child = objc::objc_registerClass("HookMismatchChild", baseClass());
  // The replacements differ in their C++ types, so each install is wrapped in a closure, and each
  // slot is viewed as a plain IMP to be filled and checked in one loop.
  struct Case {
    const char* what;
    Class cls;
    std::function<void()> hook;
    objc::IMP* slot;
    const char* message;
  };
  // The second row hooks a method its class only inherits: the types come from the parent, yet the
  // message names the child. The messages are regular expressions, hence the escaped brackets.
  const Case cases[] = {
      {"an argument too many", baseClass(),
       [] { MSHookMessageEx(baseClass(), greet.sel(), &greetWithNumber, &origGreetWithNumber); },
       reinterpret_cast<objc::IMP*>(&origGreetWithNumber),
       R"(-\[HookBase greet\]: replacement is "v@:d" but the method's types are "v@:"; not installed)"},
      {"another result, on an inherited method", child,
       [child] { MSHookMessageEx(child, greet.sel(), &greetAnswering, &origGreetAnswering); },
       reinterpret_cast<objc::IMP*>(&origGreetAnswering),
       R"(-\[HookMismatchChild greet\]: replacement is "q@:" but the method's types are "v@:")"},
  };
  // The refusal depends on the build: with NDEBUG the install returns with an emptied slot and the
  // old method in place, otherwise it ends the process with the message.
  for (const Case& c : cases) {
#ifdef NDEBUG
    *c.slot = reinterpret_cast<objc::IMP>(&replacementGreet);  // stale content must be cleared
    c.hook();
    EXPECT_EQ(*c.slot, nullptr) << c.what;
    calls.clear();
    greet(msg::alloc(c.cls));
    EXPECT_EQ(calls, "base ") << c.what << ": nothing was installed";
    EXPECT_STREQ(objc::class_getMethodTypes(c.cls, greet.sel()), "v@:") << c.what;
#else
    // The hook runs in a child process that dies, so this process goes on to the next row.
    EXPECT_DEATH(c.hook(), c.message) << c.what;
#endif
  }
}

// Regression: a send read the implementation after dropping the runtime lock while a replacement wrote it
// under the lock (a data race that TSan reports).
int64_t answerOne(id, SEL) {
  return 1;
}
int64_t answerTwo(id, SEL) {
  return 2;
}
// Written by the replacing thread alone and never called; the install just needs a slot.
int64_t (*origAnswer)(id, SEL);
inline constexpr objc::Message<"racedAnswer", int64_t()> racedAnswer;

TEST(Hooking, ASendRacingWithReplacementsRunsTheOldOrTheNewImplementation) {
  Class cls = objc::objc_registerClass("HookRaced", objc::NSObjectClass());
  // The method must exist before the race starts, since a hook on a missing selector installs
  // nothing, and its types must match those of `answerTwo`.
  ASSERT_TRUE(objc::class_addMethod(cls, racedAnswer.sel(), reinterpret_cast<objc::IMP>(&answerOne), "q@:"));
  id object = msg::alloc(cls);
  std::atomic<bool> done{false};
  // Even rounds install `answerTwo`, odd ones `answerOne`. The last round, 1999, is odd, which is
  // why the final send expects 1.
  std::thread replacer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2)
        objc::class_replaceMethod(cls, racedAnswer.sel(), reinterpret_cast<objc::IMP>(&answerOne));
      else
        MSHookMessageEx(cls, racedAnswer.sel(), &answerTwo, &origAnswer);
    }
    done = true;
  });
  int64_t unexpected = 0, sends = 0;
  // Sends go on until the replacer has finished, and number at least 2000 even when it finishes
  // early.
  while (!done || sends < 2000) {
    int64_t answer = racedAnswer(object);
    if (answer != 1 && answer != 2) unexpected = answer;
    ++sends;
  }
  replacer.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(racedAnswer(object), 1) << "the last replacement holds";
}

}  // namespace
