// Reference counting, weak references and associated objects.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "objc/NSObject.h"
#include "objc/define.h"

namespace {

using objc::id;
using objc::Ref;
using objc::Weak;

// Logs its own destruction, so tests can compare the whole order of events.
std::string eventLog;
// The name tells objects apart in the log; the threaded tests leave it empty because they look
// only at counts and null.
struct Logged : objc::Object {
  std::string name;
  explicit Logged(std::string n = "") : name(std::move(n)) {}
  ~Logged() override { eventLog += "dealloc(" + name + ") "; }
};

TEST(References, LastStrongReferenceDestroysTheObject) {
  eventLog.clear();
  {
    Ref<Logged> a = objc::make<Logged>("a");
    Ref<Logged> b = a;
    // `b` still holds the object, so nothing may be logged until the scope ends, after the marker.
    a = nullptr;
    eventLog += "dropped-one ";
  }
  EXPECT_EQ(eventLog, "dropped-one dealloc(a) ");
}

// Regression: a handle made to an object in its own destructor (`id(this)` passed on) released it a second
// time, so it was destroyed twice.
TEST(References, AnObjectCannotBeMessagedBackToLifeDuringItsDestruction) {
  static int destroyed = 0;
  static Weak<objc::Object> seenInside;
  struct Reviving : objc::Object {
    ~Reviving() override {
      ++destroyed;
      id self(this);  // as a message passing itself on would
      EXPECT_EQ(self->retainCount(), 0u) << "takes no reference";
      seenInside = self;
      id copy = self;
    }
  };
  size_t live = objc::Object::liveCount();
  // Without a weak reference before (the one made inside is the first), and with one.
  for (bool watched : {false, true}) {
    destroyed = 0;
    Ref<Reviving> object = objc::make<Reviving>();
    Weak<Reviving> weak;
    if (watched) weak = object;
    object = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(weak.lock(), nullptr);
    EXPECT_EQ(seenInside.lock(), nullptr) << "a weak reference made inside reads null";
    EXPECT_EQ(objc::Object::liveCount(), live);
  }
}

TEST(References, AssignmentReleasesTheOldObjectAfterTakingTheNew) {
  eventLog.clear();
  Ref<Logged> slot = objc::make<Logged>("old");
  slot = objc::make<Logged>("new");
  // Read while `slot` still holds the new object, so only the old one may appear.
  EXPECT_EQ(eventLog, "dealloc(old) ");
  EXPECT_EQ(slot->name, "new");
}

TEST(WeakReferences, ReadAsNullOnceTheObjectIsGone) {
  Ref<Logged> strong = objc::make<Logged>("w");
  Weak<Logged> weak = strong;
  // The strong reference that `lock` returns ends with this statement, so the next line drops the
  // last one.
  EXPECT_EQ(weak.lock().get(), strong.get());
  strong = nullptr;
  EXPECT_EQ(weak.lock(), nullptr);
}

TEST(WeakReferences, SurviveARaceWithTheLastRelease) {
  // Readers on other threads either get the live object or null, never a dangling one.
  for (int round = 0; round < 200; ++round) {
    Ref<Logged> strong = objc::make<Logged>();
    Weak<Logged> weak = strong;
    // The thread gets its own copy of the weak reference, which does not keep the object alive.
    std::thread reader([weak] {
      for (int i = 0; i < 100; ++i) {
        // `r` holds the object for the length of the check, so the count is at least 1 even if the
        // main thread has let go by then.
        if (Ref<Logged> r = weak.lock()) {
          EXPECT_GE(r->retainCount(), 1u);
        }
      }
    });
    strong = nullptr;
    // The reader may be the one holding the last strong reference, so null is certain only after
    // it has ended.
    reader.join();
    EXPECT_EQ(weak.lock(), nullptr);
  }
}

// Regression: refersTo read the object it was given (freed memory when that object was gone) and could make
// it a weak control block; it compares addresses now.
TEST(WeakReferences, RefersToComparesAddressesWithoutReadingTheObject) {
  Ref<Logged> kept = objc::make<Logged>("kept");
  Weak<Logged> weak = kept;
  const objc::Object* gone;
  {
    Ref<Logged> other = objc::make<Logged>("other");
    // Keeps the bare address past the object's end. `kept` is alive throughout, so the two
    // addresses cannot be equal.
    gone = other.get();
  }
  EXPECT_TRUE(weak.refersTo(kept.get()));
  EXPECT_FALSE(weak.refersTo(gone)) << "a freed object is only compared, never read";
  EXPECT_FALSE(weak.refersTo(nullptr));
  EXPECT_FALSE(Weak<Logged>().refersTo(kept.get()));

  // The address is the very one the weak reference was made from, so a false answer below shows
  // that the object must also still be alive.
  const objc::Object* was = kept.get();
  kept = nullptr;
  EXPECT_FALSE(weak.refersTo(was)) << "a weak reference to a gone object refers to nothing";
}

TEST(Counts, AreAtomicAcrossThreads) {
  Ref<Logged> shared = objc::make<Logged>();
  std::vector<std::thread> threads;
  // Four threads make and drop 10000 copies each, 40000 pairs of count changes in all. One lost
  // update would leave a count other than 1.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) Ref<Logged> copy = shared;
    });
  // The threads' captured references end with them, which leaves `shared` as the only holder.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->retainCount(), 1u);
}

// Only the addresses serve as keys. Both hold the same value, so a lookup by content would mix
// them up.
const char kKeyA = 0;
const char kKeyB = 0;

TEST(AssociatedObjects, RetainUntilReplacedClearedOrOwnerGone) {
  eventLog.clear();
  id owner = objc::make<Logged>("owner");
  EXPECT_EQ(objc::objc_getAssociatedObject(owner, &kKeyA), nullptr) << "unset reads as nil";

  objc::objc_setAssociatedObject(owner, &kKeyA, objc::make<Logged>("first"),
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  objc::objc_setAssociatedObject(owner, &kKeyB, objc::make<Logged>("other"),
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  EXPECT_EQ(eventLog, "") << "the association keeps its value alive";

  objc::objc_setAssociatedObject(owner, &kKeyA, objc::make<Logged>("second"),
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  EXPECT_EQ(eventLog, "dealloc(first) ");
  EXPECT_EQ(objc::cast<Logged>(objc::objc_getAssociatedObject(owner, &kKeyB))->name, "other")
      << "keys are distinct";

  // Setting null removes the association and releases its value; the one under the other key
  // stays.
  objc::objc_setAssociatedObject(owner, &kKeyA, nullptr, objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  EXPECT_EQ(eventLog, "dealloc(first) dealloc(second) ");
  EXPECT_EQ(objc::objc_getAssociatedObject(owner, &kKeyA), nullptr);

  // The owner's destructor logs first and its remaining association is released after it. Only
  // "other" is left by then, as the first key was cleared.
  owner = nullptr;
  EXPECT_EQ(eventLog, "dealloc(first) dealloc(second) dealloc(owner) dealloc(other) ");
}

TEST(AssociatedObjects, OnNilDoNothing) {
  objc::objc_setAssociatedObject(nullptr, &kKeyA, objc::make<Logged>(),
                                 objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  // The test above uses the same key with a real owner, so null here also shows that nothing is
  // kept under a key alone.
  EXPECT_EQ(objc::objc_getAssociatedObject(nullptr, &kKeyA), nullptr);
}

}  // namespace
