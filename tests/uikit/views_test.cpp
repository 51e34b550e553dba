// The view tree: window moves, layout, autoresizing, stacking and view-controller loading.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "dispatch/dispatch.h"
#include "objc/define.h"
#include "render.h"
#include "substrate/substrate.h"
#include "uikit/UIGraphics.h"
#include "uikit/UIKit.h"
#include "uikit/animation.h"
#include "uikit/views.h"

namespace {

using objc::id;
using objc::SEL;

// Log shared by the hook functions below and compared as one string. Each entry ends in a space,
// so the expected strings do too, and a test clears the log after building its views when only
// later messages matter.
std::string events;
// MSHookMessageEx stores the implementation it replaces here. The replacement calls through this
// pointer, so it must not run before the hook is installed.
void (*origDidMove)(id, SEL);
void logDidMove(id self, SEL cmd) {
  origDidMove(self, cmd);
  // The window is read after the original has run, so the entry tells whether the view is in a
  // window at the moment of the message. The width, cut to a whole number, serves as the view's
  // name: a view made by view(20) logs "in(20) ".
  events += std::string(msg::window(self) ? "in(" : "out(") +
            std::to_string(static_cast<int>(msg::frame(self).size.width)) + ") ";
}
void (*origLayout)(id, SEL);
void logLayout(id self, SEL cmd) {
  origLayout(self, cmd);
  events += "layout(" + std::to_string(static_cast<int>(msg::frame(self).size.width)) + ") ";
}
void (*origViewDidLoad)(id, SEL);
void logViewDidLoad(id self, SEL cmd) {
  origViewDidLoad(self, cmd);
  events += "viewDidLoad ";
}

// The width is the view's identity in the log, so views within one tree need different whole
// widths.
id view(double width) {
  return msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, width, 10));
}

class ViewsTest : public ::testing::Test {
 protected:
  // Binding the main queue to the test's thread comes before any view is made, because the view
  // entry points stop the program on another thread when thread checks are built in.
  void SetUp() override {
    events.clear();
    dispatch::main::bindToCurrentThread();
  }
};

TEST_F(ViewsTest, DidMoveToWindowReachesEveryViewOfAMovedSubtreeAsAMessage) {
  MSHookMessageEx(UIView, msg::didMoveToWindow.sel(), &logDidMove, &origDidMove);
  id window = msg::initWithFrame(msg::alloc(UIWindow), CGRectMake(0, 0, 100, 100));
  id parent = view(50), child = view(20);
  msg::addSubview(parent, child);
  EXPECT_EQ(events, "") << "no window involved yet";
  msg::addSubview(window, parent);
  EXPECT_EQ(events, "in(50) in(20) ");
  events.clear();
  msg::removeFromSuperview(parent);
  EXPECT_EQ(events, "out(50) out(20) ");
  // The child was never removed itself. It has no window because its parent left, although it is
  // still the parent's subview.
  EXPECT_EQ(msg::window(child), nullptr);
}

TEST_F(ViewsTest, LayoutRunsForMarkedViewsTopDown) {
  MSHookMessageEx(UIView, msg::layoutSubviews.sel(), &logLayout, &origLayout);
  id parent = view(50), child = view(20);
  msg::addSubview(parent, child);
  // New views start out marked for layout: both are laid out here without a call to
  // setNeedsLayout.
  msg::layoutIfNeeded(parent);
  EXPECT_EQ(events, "layout(50) layout(20) ");
  events.clear();
  msg::layoutIfNeeded(parent);
  EXPECT_EQ(events, "") << "nothing marked";
  // Only the child is marked but the parent is asked, so the walk has to pass through an unmarked
  // view to reach a marked one below it.
  msg::setNeedsLayout(child);
  msg::layoutIfNeeded(parent);
  EXPECT_EQ(events, "layout(20) ");
}

// A replacement that removes a later sibling while the tree is walked: the walk must neither read the freed
// sibling (a use-after-free when nothing else holds it) nor message it as if it were still in the tree.
id victim;       // the sibling the hook removes
// Compared with == against a frame width, which is exact for the small whole widths used here.
double trigger;  // the width of the view whose message removes it
void (*origDidMoveRemoving)(id, SEL);
void didMoveRemovingSibling(id self, SEL cmd) {
  origDidMoveRemoving(self, cmd);
  events += std::string(msg::window(self) ? "in(" : "out(") +
            std::to_string(static_cast<int>(msg::frame(self).size.width)) + ") ";
  // The exchange empties victim before the removal starts, because the removal sends
  // didMoveToWindow back through this same hook. The returned temporary holds the view until the
  // call ends. The entry above is already logged, so the victim's "out" entries follow it.
  if (msg::frame(self).size.width == trigger && victim)
    msg::removeFromSuperview(std::exchange(victim, nullptr));
}
void (*origLayoutRemoving)(id, SEL);
void layoutRemovingSibling(id self, SEL cmd) {
  origLayoutRemoving(self, cmd);
  events += "layout(" + std::to_string(static_cast<int>(msg::frame(self).size.width)) + ") ";
  // The same one-time removal during layout. The laid-out tree is in no window, so the removal
  // adds no "out" entries.
  if (msg::frame(self).size.width == trigger && victim)
    msg::removeFromSuperview(std::exchange(victim, nullptr));
}

TEST_F(ViewsTest, AWalkSkipsASiblingThatAnEarlierMessageRemoved) {
  MSHookMessageEx(UIView, msg::didMoveToWindow.sel(), &didMoveRemovingSibling, &origDidMoveRemoving);
  MSHookMessageEx(UIView, msg::layoutSubviews.sel(), &layoutRemovingSibling, &origLayoutRemoving);
  // parent (50) holds 20 behind 30, and 30 holds 5. The walk goes parent first, then its subviews back to
  // front, each with its own subtree. A removed view leaves the window once, by its own removal; held
  // elsewhere or not, the walk sends it nothing more.
  struct Case {
    double trigger, victim;
    const char* moved;  // the messages when parent moves into a window
    const char* laidOut;
  };
  // In the first case 20 logs itself and removes 30, which logs out(30) out(5) from inside that
  // call; the walk then finds 30 gone and sends no in(30). In the second, 20 has already had its
  // message when 30 removes it, so out(20) falls between in(30) and in(5), and the walk still goes
  // on into 30's own subtree.
  const Case cases[] = {
      {20, 30, "in(50) in(20) out(30) out(5) ", "layout(50) layout(20) "},
      {30, 20, "in(50) in(20) in(30) out(20) in(5) ", "layout(50) layout(20) layout(30) layout(5) "},
  };
  for (const Case& c : cases) {
    for (bool heldElsewhere : {false, true}) {
      SCOPED_TRACE(std::to_string(int(c.trigger)) + " removes " + std::to_string(int(c.victim)) +
                   (heldElsewhere ? ", held elsewhere" : ", held only by its superview"));
      // Builds the tree and names the victim; nothing but the tree holds it unless asked.
      id held;
      // The locals back and front let go of their views on return, leaving the tree as the owner,
      // plus held when the case asks for it.
      auto build = [&](bool laidOut) {
        id parent = view(50);
        id back = view(20), front = view(30);
        msg::addSubview(parent, back);
        msg::addSubview(parent, front);
        msg::addSubview(front, view(5));
        if (laidOut) msg::layoutIfNeeded(parent);
        // Set after the layout above: the layout hook is live and trigger is already set, so a
        // victim named earlier would be removed while the tree is still being prepared.
        victim = c.victim == 20 ? back : front;
        if (heldElsewhere) held = victim;
        return parent;
      };
      trigger = c.trigger;
      id window = msg::initWithFrame(msg::alloc(UIWindow), CGRectMake(0, 0, 100, 100));
      id parent = build(true);
      events.clear();
      msg::addSubview(window, parent);
      EXPECT_EQ(events, c.moved);

      // A fresh tree is needed, since the move has used up the victim of the first one. This one
      // is not laid out beforehand, so its views are still marked.
      parent = build(false);
      events.clear();
      msg::layoutIfNeeded(parent);
      EXPECT_EQ(events, c.laidOut);
      victim = nullptr;
    }
  }
}

TEST_F(ViewsTest, ASublayerThatOutlivesItsSuperlayerHasNone) {
  auto sublayer = objc::make<ui::Layer>();
  {
    // This is the only reference to the superlayer, so leaving the block destroys it while the
    // sublayer lives on.
    auto parent = objc::make<ui::Layer>();
    parent->addSublayer(sublayer);
    ASSERT_EQ(sublayer->superlayer(), parent.get());
  }
  EXPECT_EQ(sublayer->superlayer(), nullptr);
  sublayer->removeFromSuperlayer();  // reads no freed superlayer
  auto other = objc::make<ui::Layer>();
  other->addSublayer(sublayer);
  EXPECT_EQ(other->sublayers().size(), 1u);
}

TEST_F(ViewsTest, FlexibleWidthAndHeightFollowTheSuperviewSize) {
  id parent = msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, 100, 200));
  id child = msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, 250, 200));
  // 18 is flexible width (2) plus flexible height (16). The parent grows by 10 and 15, so the
  // child goes from 250 by 200 to 260 by 215; scaling in proportion would have made it 275 wide.
  msg::setAutoresizingMask(child, 18);
  id fixed = msg::initWithFrame(msg::alloc(UIView), CGRectMake(5, 5, 10, 10));
  msg::addSubview(parent, child);
  msg::addSubview(parent, fixed);
  msg::setFrame(parent, CGRectMake(0, 0, 110, 215));
  EXPECT_EQ(msg::frame(child), CGRectMake(0, 0, 260, 215))
      << "grows by the superview's growth, overhang kept";
  EXPECT_EQ(msg::frame(fixed), CGRectMake(5, 5, 10, 10));
}

TEST_F(ViewsTest, SiblingsStackByZPositionThenOrderOfAddingWithPlainLayersAmongThem) {
  id parent = view(10);
  auto add = [&](double z) {
    id v = view(z + 10);
    msg::setZPosition(msg::layer(v), z);
    msg::addSubview(parent, v);
    return v;
  };
  id a = add(0), b = add(-1), c = add(-3), d = add(-1), e = add(-2);
  auto plain = objc::make<ui::Layer>();
  // Falls between the views at -3 and -2, so it shows up in the layer's drawing order but is left
  // out of the subviews, which number five against six layers.
  plain->setZPosition(-2.5);
  objc::cast<ui::View>(parent)->layer()->addSublayer(plain);

  std::vector<ui::Layer*> order = objc::cast<ui::View>(parent)->layer()->drawingOrder();
  std::vector<double> zs;
  for (auto* l : order) zs.push_back(l->zPosition());
  EXPECT_EQ(zs, (std::vector<double>{-3, -2.5, -2, -1, -1, 0}));
  std::vector<ui::View*> subviews = objc::cast<ui::View>(parent)->subviews();
  ASSERT_EQ(subviews.size(), 5u);
  EXPECT_EQ(subviews[0], c.get());
  EXPECT_EQ(subviews[1], e.get());
  EXPECT_EQ(subviews[2], b.get()) << "equal z: the one added first draws first";
  EXPECT_EQ(subviews[3], d.get());
  EXPECT_EQ(subviews[4], a.get());
}

TEST_F(ViewsTest, ARemovedViewLivesOnWhileSomethingHoldsIt) {
  id parent = view(10);
  objc::Weak<objc::Object> watched;
  {
    id child = view(5);
    watched = child;
    msg::addSubview(parent, child);
  }
  ASSERT_NE(watched.lock(), nullptr) << "the superview keeps it";
  id holder = watched.lock();
  msg::removeFromSuperview(holder);
  EXPECT_EQ(msg::superview(holder), nullptr);
  EXPECT_NE(watched.lock(), nullptr);
  // Drops the last strong reference. On the main thread the weak reference reads null straight
  // away.
  holder = nullptr;
  EXPECT_EQ(watched.lock(), nullptr);
}

// Regression: a view whose last reference went on another thread was destroyed there, editing its subviews'
// tree off the main thread.
TEST_F(ViewsTest, AViewReleasedLastOnABackgroundThreadIsDestroyedOnTheMainQueue) {
  id child = view(5);
  objc::Weak<objc::Object> watched;
  // Counted while the child exists and the parent does not, so coming back to this number at the
  // end proves the parent was really destroyed.
  size_t live = objc::Object::liveCount();
  {
    id parent = view(10);
    msg::addSubview(parent, child);
    watched = parent;
    // Moving the reference into the closure leaves none on the test's thread, which makes the
    // assignment inside the thread the final release. The join makes sure it has happened before
    // the checks.
    std::thread([held = std::move(parent)]() mutable {
      held = nullptr;  // the last reference
      EXPECT_FALSE(dispatch::main::isMainThread());
    }).join();
  }
  EXPECT_EQ(watched.lock(), nullptr) << "gone for weak references at once";
  EXPECT_NE(msg::superview(child), nullptr) << "its tree is left alone off the main thread";
  EXPECT_GT(objc::Object::liveCount(), live);
  // One queued block is run, and it carries out the destruction; until then the parent still
  // counts as live and still holds its child.
  EXPECT_EQ(dispatch::main::drain(), 1u);
  EXPECT_EQ(msg::superview(child), nullptr) << "destroyed on the main queue, leaving the subview free";
  EXPECT_EQ(objc::cast<ui::View>(child)->layer()->superlayer(), nullptr);
  EXPECT_EQ(objc::Object::liveCount(), live);
}

TEST_F(ViewsTest, AControllerLoadsItsViewOnceOnFirstUse) {
  MSHookMessageEx(UIViewController, msg::viewDidLoad.sel(), &logViewDidLoad, &origViewDidLoad);
  id controller = msg::init(msg::alloc(UIViewController));
  // Asking whether the view is loaded must not load it; the first call to view does.
  EXPECT_FALSE(msg::isViewLoaded(controller));
  id first = msg::view(controller);
  id second = msg::view(controller);
  EXPECT_EQ(first, second);
  EXPECT_EQ(events, "viewDidLoad ");
  msg::setView(controller, nullptr);
  msg::view(controller);
  EXPECT_EQ(events, "viewDidLoad viewDidLoad ") << "a view set to nil loads again";
}

TEST_F(ViewsTest, ImageViewsTakeTheirImageSizeInPoints) {
  cg::Bitmap pixels(30, 60);
  // 30 by 60 pixels at scale 3 make 10 by 20 points.
  id picture = msg::imageWithCGImage_scale_orientation(UIImage, objc::make<cg::Image>(pixels).get(), 3.0, 0);
  EXPECT_EQ(msg::size(picture), CGSizeMake(10, 20));
  id imageView = msg::initWithImage(msg::alloc(UIImageView), picture);
  EXPECT_EQ(msg::frame(imageView), CGRectMake(0, 0, 10, 20));
  EXPECT_EQ(msg::frame(msg::initWithImage(msg::alloc(UIImageView), nullptr)), CGRectMake(0, 0, 0, 0));
}

// "Main thread only" is checked at the entry points of the views, the animations, the renderer and the
// image-context stack in debug and sanitizer builds: a call from another thread stops the program, naming it.
TEST(ThreadRules, EntryPointsCalledOffTheMainThreadStopTheProgram) {
#ifndef VITREO_THREAD_CHECKS
  GTEST_SKIP() << "thread checks are on in debug and sanitizer builds only";
#else
  // In this style the child process runs the test afresh up to the death statement instead of
  // carrying on from a bare fork, which suits a statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dispatch::main::bindToCurrentThread();
  id parent = view(10), child = view(5);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // The order matters, because each call also runs for real on the main thread: the child is added
  // before it is removed, and the image context is begun, read and then ended, leaving the stack
  // balanced. Each name is the entry point that reports the fault, which may lie below the one
  // called: setAlpha is stopped in Layer::setOpacity.
  const Case cases[] = {
      {"View::addSubview", [&] { msg::addSubview(parent, child); }},
      {"View::removeFromSuperview", [&] { msg::removeFromSuperview(child); }},
      {"View::layoutIfNeeded", [&] { msg::layoutIfNeeded(parent); }},
      {"View::setFrame", [&] { msg::setFrame(parent, CGRectMake(0, 0, 1, 1)); }},
      {"View::View", [] { view(1); }},
      {"Layer::setOpacity", [&] { msg::setAlpha(parent, 0.5); }},
      {"animation::animate", [] { msg::animateWithDuration_animations(UIView, 0.2, [] {}); }},
      {"animation::presentedOpacity",
       [&] { ui::animation::presentedOpacity(*objc::cast<ui::View>(parent)->layer()); }},
      {"renderLayer",
       [&] {
         cg::Context context(1, 1);
         ui::renderLayer(*objc::cast<ui::View>(parent)->layer(), context);
       }},
      {"UIGraphicsBeginImageContextWithOptions",
       [] { UIGraphicsBeginImageContextWithOptions(CGSizeMake(1, 1), false, 1); }},
      {"UIGraphicsGetCurrentContext", [] { UIGraphicsGetCurrentContext(); }},
      {"UIGraphicsEndImageContext", [] { UIGraphicsEndImageContext(); }},
  };
  for (const Case& c : cases) {
    // The death happens in a child process, so the views here are untouched until the plain call
    // that follows.
    EXPECT_DEATH(std::thread(c.call).join(), std::string(c.name) + ".* called off the main thread") << c.name;
    c.call();  // and on the main thread it runs
  }
#endif
}

TEST(HexColours, ReadTheFormsAColourSettingWrites) {
  struct Case {
    const char* text;
    double r, g, b, a;
  };
  // Three digits are doubled one by one, so F80 reads as FF 88 00 and green is 136 of 255. With
  // eight digits the last pair is alpha: 80 is 128 of 255.
  const Case cases[] = {
      {"FFBB00", 1, 187 / 255.0, 0, 1}, {"#FFBB00", 1, 187 / 255.0, 0, 1},  {"ffbb00", 1, 187 / 255.0, 0, 1},
      {"#F80", 1, 136 / 255.0, 0, 1},   {"00FF0080", 0, 1, 0, 128 / 255.0},
  };
  for (const Case& c : cases) {
    id colour = msg::colorFromHexString(UIColor, msg::stringWithUTF8String(NSString, c.text));
    ASSERT_NE(colour, nullptr) << c.text;
    cg::RGBA rgba = objc::cast<ui::Color>(colour)->rgba();
    EXPECT_NEAR(rgba.r, c.r, 1e-9) << c.text;
    EXPECT_NEAR(rgba.g, c.g, 1e-9) << c.text;
    EXPECT_NEAR(rgba.b, c.b, 1e-9) << c.text;
    EXPECT_NEAR(rgba.a, c.a, 1e-9) << c.text;
  }
  // Rejected for a wrong number of digits, a letter beyond F, a leading space or a second hash;
  // the result is null, not a fallback colour.
  for (const char* unreadable : {"", "#", "FFBB0", "GGBB00", " FFBB00", "##FFBB00", "FFBB00FF00"})
    EXPECT_EQ(msg::colorFromHexString(UIColor, msg::stringWithUTF8String(NSString, unreadable)), nullptr)
        << unreadable;

  EXPECT_EQ(msg::colorFromHexString(UIColor, msg::numberWithDouble(NSNumber, 7)), nullptr) << "not text";
  EXPECT_EQ(msg::colorFromHexString(UIColor, nullptr), nullptr);
}

}  // namespace
