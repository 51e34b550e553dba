// The labels a screen shows: only those drawn where a person can see them, the same for `texts` and `tap`.
#include "uikit/shown_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "uikit/UIKit.h"
#include "uikit/views.h"

namespace {

using objc::id;

// Serves as both the screen's size and a window's frame, so a window made with it covers the
// screen exactly.
constexpr CGRect kScreen{{0, 0}, {100, 200}};

id labelWith(const char* text, CGRect frame) {
  id l = msg::initWithFrame(msg::alloc(UILabel), frame);
  msg::setText(l, fnd::string(text));
  return l;
}

id colour(double alpha) {
  return msg::colorWithRed_green_blue_alpha(UIColor, 0.2, 0.3, 0.4, alpha);
}

// Returns the texts in the order shownLabels gives them, which the expected lists below fix as
// back to front.
std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (const ui::ShownLabel& shown : ui::shownLabels(*ui::Screen::main())) out.push_back(shown.text);
  return out;
}

class ShownLabelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::main::bindToCurrentThread();
    ui::Screen::main()->configure(kScreen.size, 2);
    // A window at the back whose labels each case may hide: one plain, one under a view the case changes.
    back = msg::initWithFrame(msg::alloc(UIWindow), kScreen);
    msg::addSubview(back, labelWith("behind", CGRectMake(10, 10, 50, 20)));
    // The holder starts at y 100, so its label lies at y 110 to 130 on the screen, in view until a
    // case changes the holder.
    holder = msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 100, 100, 50));
    msg::addSubview(holder, labelWith("held", CGRectMake(10, 10, 50, 20)));
    msg::addSubview(back, holder);
    msg::makeKeyAndVisible(back);
  }
  void TearDown() override {
    // The screen and its windows are shared between tests, so each window is hidden here to keep
    // its labels out of the next test's list. The screen then goes back to 375 × 812 at scale 3.
    for (ui::Window* window : ui::Screen::main()->windows()) msg::setHidden(id(window), true);
    ui::Screen::main()->configure(CGSizeMake(375, 812), 3);
  }

  // A window in front with a label of its own, filling `frame` in `background`.
  id front(CGRect frame, id background) {
    id window = msg::initWithFrame(msg::alloc(UIWindow), frame);
    // The higher level keeps this window above the back one, which is left at its default level.
    msg::setWindowLevel(window, 10);
    msg::setBackgroundColor(window, background);
    msg::addSubview(window, labelWith("front", CGRectMake(10, 50, 50, 20)));
    msg::makeKeyAndVisible(window);
    return window;
  }

  id back, holder;
};

TEST_F(ShownLabelsTest, LabelsNotDrawnAreLeftOut) {
  EXPECT_EQ(texts(), (std::vector<std::string>{"behind", "held"}));
  msg::setHidden(holder, true);
  EXPECT_EQ(texts(), std::vector<std::string>{"behind"}) << "under a hidden ancestor";
  // Each state is undone before the next is set, so a missing label has one cause at a time.
  msg::setHidden(holder, false);
  msg::setAlpha(holder, 0);
  EXPECT_EQ(texts(), std::vector<std::string>{"behind"}) << "under a transparent ancestor";
  msg::setAlpha(holder, 1);
  // The screen ends at y 200, so a holder at y 300 lies wholly below it.
  msg::setFrame(holder, CGRectMake(0, 300, 100, 50));
  EXPECT_EQ(texts(), std::vector<std::string>{"behind"}) << "off the screen";
  msg::setHidden(back, true);
  EXPECT_TRUE(texts().empty()) << "in a hidden window";
}

// Covering a label is not enough to hide it. The 100 × 150 window lies over both labels behind it,
// yet they stay listed, because only an opaque window over the whole screen removes what is
// behind.
TEST_F(ShownLabelsTest, AnOpaqueWindowOverTheWholeScreenHidesTheLabelsBehindIt) {
  struct Case {
    const char* what;
    CGRect frame;
    double alpha;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"opaque, over the screen", kScreen, 1, {"front"}},
      {"translucent", kScreen, 0.5, {"behind", "held", "front"}},
      {"opaque, over part of the screen", CGRectMake(0, 0, 100, 150), 1, {"behind", "held", "front"}},
      {"opaque, larger than the screen", CGRectMake(-10, -10, 120, 220), 1, {"front"}},
  };
  for (const Case& c : cases) {
    id window = front(c.frame, colour(c.alpha));
    EXPECT_EQ(texts(), c.shown) << c.what;
    // Hidden before the next case, or this window would go on covering the ones behind it.
    msg::setHidden(window, true);
  }
  // A window that fades keeps what is behind it drawn; so does one that slid partly off the screen.
  id fading = front(kScreen, colour(1));
  msg::setAlpha(fading, 0.9);
  EXPECT_EQ(texts(), (std::vector<std::string>{"behind", "held", "front"}));
  msg::setAlpha(fading, 1);
  // The window now spans y -50 to 150 and leaves the lowest 50 points of the screen open. Its own
  // label moves from y 50 to y 0, still in view.
  msg::setFrame(fading, CGRectMake(0, -50, 100, 200));
  EXPECT_EQ(texts(), (std::vector<std::string>{"behind", "held", "front"}));
}

TEST_F(ShownLabelsTest, AnOpaqueViewOverTheScreenHidesItsSiblingsBehindItInTheSameWindow) {
  id cover = msg::initWithFrame(msg::alloc(UIView), kScreen);
  msg::setBackgroundColor(cover, colour(1));
  msg::addSubview(cover, labelWith("on the cover", CGRectMake(10, 10, 60, 20)));
  // Added after the label and the holder, so the cover is in front of both. The rule for windows
  // thus holds for plain views too.
  msg::addSubview(back, cover);
  EXPECT_EQ(texts(), std::vector<std::string>{"on the cover"});
  EXPECT_EQ(ui::listedTexts(ui::shownLabels(*ui::Screen::main())), "\"on the cover\"");
}

}  // namespace
