// View animations on the main queue's clock: closures, presented values, completions, cutting short.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "dispatch/dispatch.h"
#include "uikit/UIKit.h"
#include "uikit/animation.h"
#include "uikit/views.h"

namespace {

using objc::id;

// Drives view animations by moving the main queue's clock by hand, so the tests check exact
// moments without sleeping. Each test compares the model opacity or the presented one with a log
// of when the closures ran.
class AnimationTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::main::bindToCurrentThread(); }
  double shown(const id& view) {
    // Reads what would be on screen at the current clock time, whereas msg::alpha gives the model
    // value, which jumps to its target at once.
    return ui::animation::presentedOpacity(*objc::cast<ui::View>(view)->layer());
  }
  // Fades the view to 0 and records the order of events in log. The completion keeps a reference
  // to log and runs after this function has returned, so the caller's string must outlive it.
  id fade(const id& view, std::string& log, double duration = 0.2) {
    msg::animateWithDuration_delay_options_animations_completion(
        UIView, duration, 0.0, 0,
        [&] {
          log += "closure ";
          msg::setAlpha(view, 0.0);
        },
        [&](bool finished) { log += finished ? "finished " : "cut "; });
    log += "returned ";
    return view;
  }
};

TEST_F(AnimationTest, TheClosureRunsInsideTheCallAndTheCompletionAtTheEnd) {
  std::string log;
  id view = msg::init(msg::alloc(UIView));
  fade(view, log);
  EXPECT_EQ(log, "closure returned ");
  EXPECT_EQ(msg::alpha(view), 0.0) << "the model value is the new one at once";
  EXPECT_EQ(shown(view), 1.0);
  dispatch::main::advance(0.1);
  // At 0.1 of 0.2 seconds the fade from 1 to 0 is half done.
  EXPECT_NEAR(shown(view), 0.5, 1e-6) << "ease-in-out is symmetric about the middle";
  dispatch::main::advance(0.05);
  EXPECT_LT(shown(view), 0.5);
  EXPECT_EQ(log, "closure returned ");
  dispatch::main::advance(0.05);
  EXPECT_EQ(log, "closure returned finished ");
  EXPECT_EQ(shown(view), 0.0);
}

TEST_F(AnimationTest, CuttingShortCompletesWithFalseAndShowsTheModelValue) {
  std::string log;
  id view = msg::init(msg::alloc(UIView));
  fade(view, log);
  dispatch::main::advance(0.05);
  // The cut comes at 0.05 of 0.2 seconds. The presented value changes immediately, while the
  // completion is looked for only after the main queue is drained.
  ui::animation::cutAll();
  EXPECT_EQ(shown(view), 0.0);
  dispatch::main::drain();
  EXPECT_EQ(log, "closure returned cut ");
  // Moves well past the original end at 0.2, where a leftover timer would add a second entry.
  dispatch::main::advance(1.0);
  EXPECT_EQ(log, "closure returned cut ") << "completions run once";
}

TEST_F(AnimationTest, ANewerAnimationOfTheSameViewTakesOver) {
  std::string first, second;
  id view = msg::init(msg::alloc(UIView));
  fade(view, first);
  dispatch::main::advance(0.1);
  // The first fade is halfway, showing 0.5 although its model value is already 0, so a start from
  // the model would make the view jump.
  msg::animateWithDuration_animations(UIView, 0.2, [&] { msg::setAlpha(view, 1.0); });
  EXPECT_NEAR(shown(view), 0.5, 1e-6) << "starts from the value shown";
  // Draining without moving the clock is enough for the replaced animation to report false.
  dispatch::main::drain();
  EXPECT_EQ(first, "closure returned cut ");
  dispatch::main::advance(0.2);
  EXPECT_EQ(shown(view), 1.0);
}

TEST_F(AnimationTest, ACompletionWithNothingAnimatedStillRunsLaterOnTheMainQueue) {
  bool called = false, result = false;
  msg::animateWithDuration_delay_options_animations_completion(
      UIView, 0.2, 0.0, 0, [] {}, [&](bool finished) { called = true, result = finished; });
  // The clock has not moved, so the completion must still be waiting for the full 0.2 seconds even
  // though the closure changed nothing.
  dispatch::main::drain();
  EXPECT_FALSE(called);
  dispatch::main::advance(0.2);
  EXPECT_TRUE(called);
  EXPECT_TRUE(result);
}

// Regression: an endless or huge duration or delay was converted to nanoseconds unchecked (undefined
// behaviour, caught by clang's float-cast-overflow check).
TEST_F(AnimationTest, AnEndlessAnimationNeverCompletesAndHoldsItsStartingValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double duration, delay;
  };
  // 1e300 is finite, but times 1e9 it gives 1e309, beyond the largest double (about 1.8e308), so a
  // test for infinity on the seconds alone would miss it.
  for (const Case& c : {Case{inf, 0}, Case{1e300, 0}, Case{0.2, inf}, Case{0.2, 1e300}}) {
    SCOPED_TRACE(std::to_string(c.duration) + " after " + std::to_string(c.delay));
    std::string log;
    id view = msg::init(msg::alloc(UIView));
    msg::animateWithDuration_delay_options_animations_completion(
        UIView, c.duration, c.delay, 0, [&] { msg::setAlpha(view, 0.0); },
        [&](bool finished) { log += finished ? "finished " : "cut "; });
    dispatch::main::advance(1e6);
    EXPECT_EQ(log, "");
    EXPECT_EQ(shown(view), 1.0);
    // Ends the animation within this pass, since its completion refers to the log declared inside
    // the loop.
    ui::animation::cutAll();
    dispatch::main::drain();
    EXPECT_EQ(log, "cut ");
  }
}

}  // namespace
