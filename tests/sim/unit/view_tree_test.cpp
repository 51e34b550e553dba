// The view tree as the state shows it: frames on the screen, what views show, and a tree too deep to send.
#include <gtest/gtest.h>

#include "channel.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "json.h"
#include "tree.h"
#include "uikit/UIKit.h"
#include "uikit/views.h"

namespace {

using objc::id;

class ViewTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::main::bindToCurrentThread();
    ui::Screen::main()->configure(CGSize{100, 200}, 2);
    window = msg::initWithFrame(msg::alloc(UIWindow), CGRectMake(0, 0, 100, 200));
    msg::makeKeyAndVisible(window);
  }
  void TearDown() override { msg::setHidden(window, true); }
  id window;
};

TEST_F(ViewTreeTest, FramesAreInScreenPointsAndEachViewSaysWhatItShows) {
  id box = msg::initWithFrame(msg::alloc(UIView), CGRectMake(10, 20, 50, 50));
  msg::setAlpha(box, 0.5);
  id label = msg::initWithFrame(msg::alloc(UILabel), CGRectMake(5, 6, 30, 10));
  msg::setText(label, fnd::string("09:41"));
  msg::addSubview(box, label);
  msg::addSubview(window, box);
  const sim::Json tree = sim::viewTree(*ui::Screen::main());
  EXPECT_EQ(sim::lookup(tree, "0.subviews.0.subviews.0.frame")->dump(), "[15, 26, 30, 10]");
  EXPECT_EQ(sim::lookup(tree, "..[text=09:41].class")->dump(), "\"UILabel\"");
  EXPECT_EQ(sim::lookup(tree, "0.subviews.0.alpha")->dump(), "0.5");
  EXPECT_EQ(sim::treeText(tree),
            "UIWindow (0, 0, 100, 200) level=0\n"
            "  UIView (10, 20, 50, 50) alpha=0.5\n"
            "    UILabel (15, 26, 30, 10) interaction=false text=\"09:41\"\n");  // labels take no touches
}

// A tweak may nest views deeper than the simulator reads a reply: the tree stops there and counts the rest,
// so the app's state still reads back.
TEST_F(ViewTreeTest, ATreeTooDeepIsCutAndStillReadsBack) {
  id parent = window;
  for (int i = 0; i < sim::kMaxTreeDepth + 50; ++i) {
    id child = msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, 10, 10));
    msg::addSubview(parent, child);
    parent = child;
  }
  sim::Json state = sim::Json::Object{};
  state.set("tree", sim::viewTree(*ui::Screen::main()));
  auto read = sim::Json::parse(sim::okReply(state).dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(sim::lookup(*read, "..deeper")->dump(), "50");
}

}  // namespace
