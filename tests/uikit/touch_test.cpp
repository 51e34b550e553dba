// Touches: what a point lands on, and what a finger's gestures do to scroll views and controls.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "dispatch/dispatch.h"
#include "objc/define.h"
#include "substrate/substrate.h"
#include "uikit/UIKit.h"
#include "uikit/controls.h"
#include "uikit/table.h"
#include "uikit/touch.h"
#include "uikit/views.h"

namespace {

using objc::id;
using objc::Ref;

// A scroll view whose content size a test sets.
class Scroller : public ui::ScrollView {
 public:
  using ScrollView::setContentSize;
};

// A view whose class a test replaces `pointInside:withEvent:` of.
class WideView : public ui::View {};

// The receiver of a control's actions.
class Listener : public objc::Object {
 public:
  int changes = 0;
  void changed(const id&) { ++changes; }
};
inline constexpr objc::Message<"changed:", void(id)> changed;

class TouchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::main::bindToCurrentThread();
    static const bool registered = [] {
      objc::ClassBuilder<Scroller>("TestScroller", UIScrollView);
      objc::ClassBuilder<WideView>("TestWideView", UIView);
      objc::ClassBuilder<Listener>("TestListener", objc::NSObjectClass()).method<&Listener::changed>(changed);
      return true;
    }();
    (void)registered;
    window = objc::make<ui::Window>();
    window->setFrame(CGRectMake(0, 0, 375, 812));
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    if (ui::touches::isDown()) ui::touches::up();
    window->setHidden(true);
  }

  template <class T = ui::View>
  Ref<T> add(const Ref<ui::View>& parent, CGRect frame) {
    auto view = objc::make<T>();
    view->setFrame(frame);
    parent->addSubview(view);
    return view;
  }

  Ref<ui::Window> window;
};

TEST_F(TouchTest, APointLandsOnTheFrontMostViewThatTakesTouches) {
  auto back = add(window, CGRectMake(0, 0, 375, 400));
  auto card = add(back, CGRectMake(20, 20, 200, 200));
  auto hidden = add(card, CGRectMake(0, 0, 100, 100));
  hidden->setHidden(true);
  auto faint = add(card, CGRectMake(0, 100, 100, 100));
  faint->setAlpha(0.009);
  auto dim = add(card, CGRectMake(100, 0, 100, 100));
  dim->setAlpha(0.01);
  auto passive = add(card, CGRectMake(100, 100, 100, 100));
  passive->setUserInteractionEnabled(false);
  add(passive, CGRectMake(0, 0, 50, 50));  // inside a view that takes no touches: never hit
  // Of two overlapping siblings the one with the higher z position is in front, whatever the order of adding.
  auto raised = add(back, CGRectMake(250, 0, 100, 100));
  raised->layer()->setZPosition(1);
  auto later = add(back, CGRectMake(250, 0, 100, 100));
  auto label = add<ui::Label>(raised, CGRectMake(0, 50, 100, 50));
  // A subview outside its superview's bounds is out of reach.
  add(card, CGRectMake(0, 250, 50, 50));

  const std::map<std::string, Ref<ui::View>> named{{"window", window}, {"back", back},     {"card", card},
                                                   {"dim", dim},       {"raised", raised}, {"later", later}};
  struct Case {
    CGPoint point;
    const char* expected;
  } cases[] = {
      {{30, 30}, "card"},       // the hidden view is skipped
      {{30, 130}, "card"},      // below alpha 0.01
      {{130, 30}, "dim"},       // at alpha 0.01
      {{130, 130}, "card"},     // interaction off, and its subview with it
      {{300, 50}, "raised"},    // z position before the order of adding
      {{300, 120}, "back"},     // beyond both
      {{300, 99.9}, "raised"},  // the bounds' far edge is outside them
      {{30, 280}, "back"},      // outside the card's bounds
      {{30, 500}, "window"},
  };
  for (const Case& c : cases) {
    Ref<ui::View> hit = ui::touches::hitTest(*ui::Screen::main(), c.point);
    std::string found = "something else";
    for (const auto& [name, view] : named)
      if (view == hit) found = name;
    EXPECT_EQ(found, c.expected) << "at (" << c.point.x << ", " << c.point.y << ")";
  }
  // Text takes no touches: a label is passed over for what it lies in.
  EXPECT_EQ(ui::touches::hitTest(*ui::Screen::main(), {300, 80}), raised);
  label->setUserInteractionEnabled(true);
  EXPECT_EQ(ui::touches::hitTest(*ui::Screen::main(), {300, 80}), label);
  EXPECT_EQ(ui::touches::hitTest(*ui::Screen::main(), {300, 80}, 2000), nullptr) << "no window at that level";
}

bool (*origPointInside)(id, objc::SEL, CGPoint, id);
bool everywhere(id, objc::SEL, CGPoint, id) {
  return true;
}

TEST_F(TouchTest, HitTestingGoesThroughTheRuntimeSoAReplacementTakesEffect) {
  auto wide = add<WideView>(window, CGRectMake(0, 0, 100, 100));
  auto outside = add(wide, CGRectMake(0, 150, 50, 50));
  ASSERT_EQ(ui::touches::hitTest(*ui::Screen::main(), {10, 160}), window);
  MSHookMessageEx(objc::objc_getClass("TestWideView"), msg::pointInside_withEvent.sel(),
                  reinterpret_cast<objc::IMP>(&everywhere), reinterpret_cast<objc::IMP*>(&origPointInside));
  EXPECT_EQ(ui::touches::hitTest(*ui::Screen::main(), {10, 160}), outside);
  EXPECT_EQ(ui::touches::hitTest(*ui::Screen::main(), {10, 400}), wide)
      << "the replacement says yes everywhere";
}

// A scroll view 375 × 600 points over 1000 points of content: offsets settle between 0 and 400.
class ScrollTest : public TouchTest {
 protected:
  void SetUp() override {
    TouchTest::SetUp();
    scroller = add<Scroller>(window, CGRectMake(0, 100, 375, 600));
    scroller->setContentSize(CGSizeMake(375, 1000));
  }
  double offset() const { return scroller->contentOffset().y; }
  // A finger down at y, moved to y + dy over `seconds`.
  void drag(double y, double dy, double seconds) {
    ASSERT_TRUE(ui::touches::down({180, y}));
    ui::touches::moveOver({180, y + dy}, seconds);
  }
  // Runs the clock until the content comes to rest; false when it did not within 10 s.
  bool settles() {
    for (int i = 0; i < 600; ++i) {
      if (!scroller->isSettling()) return true;
      dispatch::main::advance(1.0 / 60);
    }
    return false;
  }
  static double rubber(double overshoot) { return (1 - 1 / (overshoot * 0.55 / 600 + 1)) * 600; }
  Ref<Scroller> scroller;
};

TEST_F(ScrollTest, TheContentFollowsTheFingerAndRubberBandsPastItsEnds) {
  struct Case {
    double start, dy, held, settled;
  } cases[] = {
      {600, -150, 150, -1},                 // within the content: follows exactly; glides on (below)
      {600, -500, 400 + rubber(100), 400},  // 100 points past the bottom end
      {300, 200, -rubber(200), 0},          // pulled down past the top
      {400, -5, 0, 0},                      // under 10 points: not a drag
  };
  for (const Case& c : cases) {
    scroller->setContentOffset({0, 0});
    drag(c.start, c.dy, 0.5);
    EXPECT_NEAR(offset(), c.held, 1e-9) << "held after " << c.dy;
    dispatch::main::advance(0.1);  // held still: let go without speed
    ui::touches::up();
    ASSERT_TRUE(settles());
    double rest = c.settled >= 0 ? c.settled : c.held;  // let go still within the ends, it stays
    EXPECT_NEAR(offset(), rest, 1e-9) << "settled after " << c.dy;
  }
}

TEST_F(ScrollTest, LetGoAtSpeedTheContentGlidesOnAndStopsInsideItsEnds) {
  struct Case {
    double dy, seconds;
    bool reachesEnd;
  } cases[] = {
      {-60, 0.1, false},  // 600 points a second: about 300 points further, to 360
      {-200, 0.1, true},  // 2000 points a second: stopped at the end
      {200, 0.1, true},   // the other way, from 350: stopped at the top
  };
  for (const Case& c : cases) {
    scroller->setContentOffset({0, c.dy > 0 ? 350.0 : 0.0});
    double before = offset();
    drag(500, c.dy, c.seconds);
    double held = offset();
    ui::touches::up();
    ASSERT_TRUE(settles());
    EXPECT_GE(offset(), 0);
    EXPECT_LE(offset(), 400);
    EXPECT_GT(std::abs(offset() - before), std::abs(held - before)) << "it went on past where it was let go";
    if (c.reachesEnd) {
      EXPECT_TRUE(offset() == 0 || offset() == 400) << offset();
    } else {
      EXPECT_NEAR(offset(), 60 + 600 * 0.5, 25) << "about the speed times 0.5 s further";
    }
  }
}

TEST_F(ScrollTest, AFingerStopsTheGlideWhereItCatchesIt) {
  drag(600, -200, 0.1);
  ui::touches::up();
  dispatch::main::advance(0.05);
  ASSERT_TRUE(scroller->isSettling());
  double caught = offset();
  ASSERT_TRUE(ui::touches::down({180, 300}));
  dispatch::main::advance(0.5);
  EXPECT_EQ(offset(), caught) << "held where the finger caught it";
  EXPECT_FALSE(scroller->isSettling());
  ui::touches::up();
}

TEST_F(TouchTest, ASwitchTurnsAtTheEndOfATapAndTellsItsTargets) {
  auto toggle = add<ui::Switch>(window, CGRectMake(100, 100, 51, 31));
  auto listener = objc::make<Listener>();
  toggle->addTarget(listener, changed.sel(), UIControlEventValueChanged);
  ASSERT_TRUE(ui::touches::down({120, 110}));
  EXPECT_FALSE(toggle->isOn()) << "not before the finger lifts";
  ui::touches::up();
  EXPECT_TRUE(toggle->isOn());
  EXPECT_EQ(listener->changes, 1);
  // A finger that leaves the switch before it lifts changes nothing.
  ASSERT_TRUE(ui::touches::down({120, 110}));
  ui::touches::moveOver({120, 300}, 0.1);
  ui::touches::up();
  EXPECT_TRUE(toggle->isOn());
  EXPECT_EQ(listener->changes, 1);
}

TEST_F(TouchTest, ASliderFollowsAFingerThatTookItsThumb) {
  // 228 points of track for 0 to 1: 2.28 points a hundredth.
  auto slider = add<ui::Slider>(window, CGRectMake(50, 300, 256, 31));
  slider->setValue(0.5);
  auto listener = objc::make<Listener>();
  slider->addTarget(listener, changed.sel(), UIControlEventValueChanged);
  double thumb = 50 + slider->thumbCentre();
  struct Case {
    double from, dx, value;
  } cases[] = {
      {thumb, 57, 0.75},       // a quarter of the track
      {thumb + 57, 500, 1.0},  // held at the end
      {50 + 14, -30, 1.0},     // the track away from the thumb: nothing moves
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ui::touches::down({c.from, 315}));
    ui::touches::moveOver({c.from + c.dx, 318}, 0.2);
    ui::touches::up();
    EXPECT_NEAR(slider->value(), c.value, 1e-9) << "from " << c.from << " by " << c.dx;
  }
  EXPECT_GT(listener->changes, 2) << "each move that changed the value told the target";
}

TEST_F(ScrollTest, ADragThatBeginsOnAControlScrollsTheViewItIsIn) {
  auto toggle = add<ui::Switch>(scroller->contentView(), CGRectMake(300, 100, 51, 31));
  ASSERT_TRUE(ui::touches::down({320, 215}));
  ui::touches::moveOver({320, 115}, 0.2);
  EXPECT_NEAR(offset(), 100, 1e-9) << "the whole drag, from where it began";
  ui::touches::up();
  EXPECT_FALSE(toggle->isOn()) << "the switch was let go of, not tapped";
}

}  // namespace
