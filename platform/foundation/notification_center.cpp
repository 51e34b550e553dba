// The default notification centre: in-process, synchronous delivery on the posting thread.
#include <algorithm>
#include <vector>

#include "base/thread_safety.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "objc/define.h"

namespace fnd {
namespace {

// Keeps a list of subscriptions and calls the matching observers on the thread that posts. The
// free functions unwrap the receiving object and forward to its methods; post wraps name, object
// and user info in a Notification and sends each matching observer its selector with that as the
// argument. registerNotificationCenter ties the functions to the messages that reach them.
class Notification : public objc::Object {
 public:
  id name, object, userInfo;
};

class NotificationCenter : public objc::Object {
 public:
  struct Observer {
    objc::Weak<Object> observer;
    objc::SEL selector;
    std::optional<std::string> name;  // nothing: every name
    objc::Weak<Object> object;        // ignored when `anyObject`
    // Recorded when subscribing, so a subscription whose object has since gone does not turn into
    // one for any object.
    bool anyObject;
  };

  void add(const id& observer, objc::SEL selector, const id& name, const id& object) {
    if (!observer || !selector) return;
    base::MutexLock lock(lock_);
    // Duplicates are kept: an observer added twice for a name is called twice per post and counted
    // twice.
    observers_.push_back({observer, selector, text(name), object, !object});
  }

  void remove(const id& observer) {
    base::MutexLock lock(lock_);
    // Matches by identity and drops all of the observer's subscriptions, whatever their name or
    // object.
    std::erase_if(observers_, [&](const Observer& o) { return o.observer.refersTo(observer.get()); });
  }

  size_t count(std::string_view name, const objc::Object* observer) {
    base::MutexLock lock(lock_);
    // Subscriptions to every name hold no name, so they are not counted here.
    return std::count_if(observers_.begin(), observers_.end(),
                         [&](const Observer& o) { return o.name == name && o.observer.refersTo(observer); });
  }

  void post(const id& name, const id& object, const id& userInfo) {
    auto notification = objc::make<Notification>();
    notification->name = name;
    notification->object = object;
    notification->userInfo = userInfo;
    // A nil or non-string name leaves the key empty, and then only subscriptions to every name can
    // match.
    std::optional<std::string> key = text(name);

    // Matching observers are gathered under the lock and called after it is dropped: an observer may post,
    // subscribe or go away while it runs.
    std::vector<std::pair<id, objc::SEL>> targets;
    {
      base::MutexLock lock(lock_);
      std::erase_if(observers_, [](const Observer& o) { return o.observer.expired(); });
      for (const Observer& o : observers_) {
        if (o.name && o.name != key) continue;
        if (!o.anyObject && !o.object.refersTo(object.get())) continue;
        // An observer can still go away after the sweep above, hence the test; the strong
        // reference then keeps it alive through its call.
        if (id live = o.observer.lock()) targets.emplace_back(std::move(live), o.selector);
      }
    }
    // Calls follow subscription order. The targets are a snapshot: an observer removed by an
    // earlier one is still called, and one added meanwhile waits for the next post.
    for (auto& [observer, selector] : targets) objc::objc_msgSend<void, id>(observer, selector, notification);
  }

 private:
  base::Mutex lock_;
  std::vector<Observer> observers_ VITREO_GUARDED_BY(lock_);
};

id defaultCenter(id, objc::SEL) {
  // Built on first use; neither argument is read, which lets observerCount pass null for both.
  static const id center = objc::make<NotificationCenter>();
  return center;
}
void addObserver(id self, objc::SEL, id observer, objc::SEL selector, id name, id object) {
  static_cast<NotificationCenter*>(self.get())->add(observer, selector, name, object);
}
void removeObserver(id self, objc::SEL, id observer) {
  static_cast<NotificationCenter*>(self.get())->remove(observer);
}
void post(id self, objc::SEL, id name, id object, id userInfo) {
  static_cast<NotificationCenter*>(self.get())->post(name, object, userInfo);
}
void postWithoutUserInfo(id self, objc::SEL, id name, id object) {
  static_cast<NotificationCenter*>(self.get())->post(name, object, nullptr);
}
id notificationName(id self, objc::SEL) {
  return static_cast<Notification*>(self.get())->name;
}
id notificationObject(id self, objc::SEL) {
  return static_cast<Notification*>(self.get())->object;
}
id notificationUserInfo(id self, objc::SEL) {
  return static_cast<Notification*>(self.get())->userInfo;
}

}  // namespace

size_t observerCount(std::string_view name, const id& observer) {
  return static_cast<NotificationCenter*>(defaultCenter(nullptr, nullptr).get())->count(name, observer.get());
}

void registerNotificationCenter() {
  objc::ClassBuilder<Notification>("NSNotification", objc::NSObjectClass())
      .imp(msg::name, &notificationName)
      .imp(msg::object, &notificationObject)
      .imp(msg::userInfo, &notificationUserInfo);
  // The class itself answers defaultCenter; the other messages go to the instance it returns.
  objc::ClassBuilder<NotificationCenter>("NSNotificationCenter", objc::NSObjectClass())
      .classImp(msg::defaultCenter, &defaultCenter)
      .imp(msg::addObserver_selector_name_object, &addObserver)
      .imp(msg::removeObserver, &removeObserver)
      .imp(msg::postNotificationName_object_userInfo, &post)
      .imp(msg::postNotificationName_object, &postWithoutUserInfo);
}

}  // namespace fnd
