// The UIKit that list pages run on: edge constraints solved at layout, navigation controllers nested and
// forwarding appearance, bar button taps through the runtime, and scroll events.
#include <string>
#include <vector>

#include "objc/define.h"
#include "root_fixture.h"
#include "substrate/substrate.h"
#include "uikit/UIKit.h"
#include "uikit/layout.h"
#include "uikit/navigation.h"
#include "uikit/table.h"

namespace {

using objc::id;
using objc::SEL;

// A view made in code, with its frame in the coordinates of the superview it will be added to.
id view(CGRect frame) {
  return msg::initWithFrame(msg::alloc(UIView), frame);
}
id equal(const id& a, const id& b, double constant = 0) {
  return msg::constraintEqualToAnchor_constant(a, b, constant);
}

TEST(LayoutTest, EdgeConstraintsGiveTheFramesAtLayoutAndFollowTheSuperview) {
  // Each case is checked twice with one set of constraints: at the parent's first size, then after
  // the parent has grown, so a frame that was merely computed once would fail the second check.
  struct Case {
    const char* what;
    // A function rather than a ready array, because the anchors belong to views that are made anew
    // for each case.
    std::function<id(const id& child, const id& parent, const id& sibling)> constraints;
    CGRect before, after;  // in a 100 × 50 parent, then once it is 300 × 80
  };
  const Case cases[] = {
      {"all four edges",
       [](const id& c, const id& p, const id&) {
         return NSArrayLiteral({equal(msg::topAnchor(c), msg::topAnchor(p)),
                                equal(msg::leadingAnchor(c), msg::leadingAnchor(p)),
                                equal(msg::trailingAnchor(c), msg::trailingAnchor(p)),
                                equal(msg::bottomAnchor(c), msg::bottomAnchor(p))});
       },
       CGRectMake(0, 0, 100, 50), CGRectMake(0, 0, 300, 80)},
      {"insets, written either way round",
       [](const id& c, const id& p, const id&) {
         // The leading and bottom pairs name the parent first, so their constants work in reverse:
         // 0 = leading - 10 puts the child at x 10, and 50 = bottom + 5 puts its bottom at 45.
         // With the trailing edge at 100 - 10 = 90, the child is 80 wide and 40 high.
         return NSArrayLiteral({equal(msg::topAnchor(c), msg::topAnchor(p), 5),
                                equal(msg::leadingAnchor(p), msg::leadingAnchor(c), -10),
                                equal(msg::trailingAnchor(c), msg::trailingAnchor(p), -10),
                                equal(msg::bottomAnchor(p), msg::bottomAnchor(c), 5)});
       },
       CGRectMake(10, 5, 80, 40), CGRectMake(10, 5, 280, 70)},
      {"one edge per axis keeps the size",
       [](const id& c, const id& p, const id&) {
         // With only the far edges pinned, the 20 × 10 size from the frame is kept and the origin
         // follows: 100 - 20 = 80 and 50 - 10 = 40, then 300 - 20 = 280 and 80 - 10 = 70.
         return NSArrayLiteral({equal(msg::bottomAnchor(c), msg::bottomAnchor(p)),
                                equal(msg::trailingAnchor(c), msg::trailingAnchor(p))});
       },
       CGRectMake(80, 40, 20, 10), CGRectMake(280, 70, 20, 10)},
      {"below a sibling",
       [](const id& c, const id& p, const id& s) {
         // The sibling ends at 2 + 10 = 12, so the height is 50 - 12 = 38 at first and 80 - 12 =
         // 68 afterwards. The width has no second edge and stays 20.
         return NSArrayLiteral({equal(msg::topAnchor(c), msg::bottomAnchor(s)),
                                equal(msg::bottomAnchor(c), msg::bottomAnchor(p)),
                                equal(msg::leadingAnchor(c), msg::leadingAnchor(s))});
       },
       CGRectMake(3, 12, 20, 38), CGRectMake(3, 12, 20, 68)},
      {"edges that cross give no negative size",
       [](const id& c, const id& p, const id&) {
         // The top lands at 50 and the bottom at 0, which would be a height of -50. The height
         // stops at 0 and the top edge wins the position.
         return NSArrayLiteral({equal(msg::topAnchor(c), msg::bottomAnchor(p)),
                                equal(msg::bottomAnchor(c), msg::topAnchor(p))});
       },
       CGRectMake(0, 50, 20, 0), CGRectMake(0, 80, 20, 0)},
  };
  for (const Case& c : cases) {
    id parent = view(CGRectMake(0, 0, 100, 50));
    id sibling = view(CGRectMake(3, 2, 40, 10));
    id child = view(CGRectMake(0, 0, 20, 10));
    msg::addSubview(parent, sibling);
    msg::addSubview(parent, child);
    // Without this the child would keep its own frame and ignore the constraints, as the next test
    // checks.
    msg::setTranslatesAutoresizingMaskIntoConstraints(child, false);
    msg::activateConstraints(NSLayoutConstraint, c.constraints(child, parent, sibling));
    // Activating only registers the constraints; the frame must not move until the parent is laid
    // out.
    EXPECT_EQ(msg::frame(child), CGRectMake(0, 0, 20, 10)) << c.what << ": nothing before layout";
    msg::layoutIfNeeded(parent);
    EXPECT_EQ(msg::frame(child), c.before) << c.what;
    // The constraints are not activated again: a second layout alone has to apply them to the new
    // parent size.
    msg::setFrame(parent, CGRectMake(0, 0, 300, 80));
    msg::layoutIfNeeded(parent);
    EXPECT_EQ(msg::frame(child), c.after) << c.what;
  }
}

TEST(LayoutTest, AnchorsOfDifferentAxesMakeNoConstraintAndDeactivatedOnesNoLongerHold) {
  id parent = view(CGRectMake(0, 0, 100, 50)), child = view(CGRectMake(1, 2, 3, 4));
  msg::addSubview(parent, child);
  // A vertical anchor cannot be tied to a horizontal one; the result is nil instead of a
  // constraint that could never be solved.
  EXPECT_EQ(msg::constraintEqualToAnchor(msg::topAnchor(child), msg::leadingAnchor(parent)), nullptr);
  // Making a constraint does not activate it. Once it holds, the child's right edge sits at 100,
  // so x becomes 100 - 3 = 97 while y and the size stay as they were.
  id pin = msg::constraintEqualToAnchor(msg::trailingAnchor(child), msg::trailingAnchor(parent));
  EXPECT_FALSE(msg::isActive(pin));
  msg::activateConstraints(NSLayoutConstraint, NSArrayLiteral({pin}));
  msg::layoutIfNeeded(parent);
  EXPECT_EQ(msg::frame(child), CGRectMake(1, 2, 3, 4))
      << "a view whose mask is translated follows no constraint";
  msg::setTranslatesAutoresizingMaskIntoConstraints(child, false);
  msg::layoutIfNeeded(parent);
  EXPECT_EQ(msg::frame(child), CGRectMake(97, 2, 3, 4));
  msg::deactivateConstraints(NSLayoutConstraint, NSArrayLiteral({pin}));
  EXPECT_FALSE(msg::isActive(pin));
  // The parent is widened so that a pin still in force would show: it would move the child to 200
  // - 3 = 197. Staying at 97 also shows that deactivating does not restore the earlier frame.
  msg::setFrame(parent, CGRectMake(0, 0, 200, 50));
  msg::layoutIfNeeded(parent);
  EXPECT_EQ(msg::frame(child), CGRectMake(97, 2, 3, 4));
}

// ---- Navigation
// ----------------------------------------------------------------------------------------------

std::vector<std::string> events;
// Log entries identify a page by its title, with "?" for a page without one, so pages that share a
// log need different titles.
std::string nameOf(const id& controller) {
  return fnd::text(msg::title(controller)).value_or("?");
}
// This and the four functions below become methods of the page class. They only log and do not
// call the superclass, so the log shows just what the navigation controllers send.
void pageDidLoad(id self, SEL) {
  events.push_back(nameOf(self) + " viewDidLoad");
}
void pageWillAppear(id self, SEL, bool) {
  events.push_back(nameOf(self) + " viewWillAppear:");
}
void pageDidAppear(id self, SEL, bool) {
  events.push_back(nameOf(self) + " viewDidAppear:");
}
void pageWillDisappear(id self, SEL, bool) {
  events.push_back(nameOf(self) + " viewWillDisappear:");
}
void pageDidDisappear(id self, SEL, bool) {
  events.push_back(nameOf(self) + " viewDidDisappear:");
}
id makePage(const char* title) {
  // The class is registered on the first call and reused afterwards, since a class name can be
  // registered with the runtime only once.
  static objc::Class cls = [] {
    objc::Class c = objc::objc_registerClass("NavigationTestPage", UIViewController);
    // The selector and the type encoding both come from the message's declaration, so the added
    // method matches what the msg:: calls send.
    auto add = [c](const auto& message, auto imp) {
      objc::class_addMethod(c, message.sel(), reinterpret_cast<objc::IMP>(imp), message.types().c_str());
    };
    add(msg::viewDidLoad, &pageDidLoad);
    add(msg::viewWillAppear, &pageWillAppear);
    add(msg::viewDidAppear, &pageDidAppear);
    add(msg::viewWillDisappear, &pageWillDisappear);
    add(msg::viewDidDisappear, &pageDidDisappear);
    return c;
  }();
  id page = msg::init(msg::alloc(id(cls)));
  msg::setTitle(page, msg::stringWithUTF8String(NSString, title));
  return page;
}

TEST(NavigationTest, NestedControllersShowTheInnerPageInTheOuterBarAndForwardAppearanceInOrder) {
  // The log is shared by every page made in this process, so it is emptied before the first page
  // exists.
  events.clear();
  id first = makePage("first");
  id inner = msg::initWithRootViewController(msg::alloc(UINavigationController), first);
  id outer = msg::initWithRootViewController(msg::alloc(UINavigationController), inner);
  // Each controller reports the nearest navigation controller around it, so asking twice from the
  // page leads to the outer one, and the outer one has none.
  EXPECT_EQ(msg::navigationController(first), inner);
  EXPECT_EQ(msg::navigationController(inner), outer);
  EXPECT_EQ(msg::navigationController(msg::navigationController(first)), outer);
  EXPECT_EQ(msg::navigationController(outer), nullptr);
  // Only the outer bar is shown; the nested controller hides its own, or the page would sit under
  // two bars.
  EXPECT_TRUE(msg::isNavigationBarHidden(inner));
  EXPECT_FALSE(msg::isNavigationBarHidden(outer));

  id screen = msg::view(outer);
  // Only the outer controller is told of the appearance; the calls logged for the first page must
  // have been passed down through the inner one.
  msg::viewWillAppear(outer, false);
  msg::layoutIfNeeded(screen);
  msg::viewDidAppear(outer, false);
  EXPECT_EQ(msg::topItem(msg::navigationBar(outer)), msg::navigationItem(first));
  CGRect bar = msg::frame(msg::navigationBar(outer));
  EXPECT_EQ(msg::frame(msg::view(inner)).origin.y, bar.origin.y + bar.size.height)
      << "the inner page below the bar";

  id second = makePage("second");
  // The push goes to the inner controller, yet the outer bar has to change its item, since that is
  // the bar on screen.
  msg::pushViewController_animated(inner, second, true);
  EXPECT_EQ(msg::topItem(msg::navigationBar(outer)), msg::navigationItem(second));
  EXPECT_EQ(msg::navigationController(second), inner);
  EXPECT_EQ(msg::popViewControllerAnimated(inner, true), second);
  EXPECT_EQ(msg::popViewControllerAnimated(inner, true), nullptr) << "the root stays";
  // In each transition the leaving page's will-step comes first, then the arriving page's, then
  // the did-steps in the same order. The second page loads its view before any of them, and the
  // first page loads only once although it appears twice.
  const std::vector<std::string> expected = {
      "first viewDidLoad",       "first viewWillAppear:",    "first viewDidAppear:",
      "second viewDidLoad",      "first viewWillDisappear:", "second viewWillAppear:",
      "first viewDidDisappear:", "second viewDidAppear:",    "second viewWillDisappear:",
      "first viewWillAppear:",   "second viewDidDisappear:", "first viewDidAppear:",
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(msg::navigationController(second), nullptr);
}

// The back button goes to the page under the innermost top page: the nested controller's own pages first,
// then the nested controller itself; the outer bar titles it with that page's title.
TEST(NavigationTest, TheBackButtonPopsTheInnermostPageFirstAndShowsTheTitleItReturnsTo) {
  id list = makePage("list");
  msg::setTitle(list, "Settings"_ns);
  id outer = msg::initWithRootViewController(msg::alloc(UINavigationController), list);
  id screen = msg::view(outer);
  msg::viewWillAppear(outer, false);
  msg::viewDidAppear(outer, false);
  auto bar = objc::cast<ui::NavigationBar>(msg::navigationBar(outer));
  // Layout runs before the label is read, so the result reflects the current stack. A hidden label
  // gives "(none)", which keeps it apart from a visible label with no text.
  auto back = [&] {
    msg::layoutIfNeeded(screen);
    return bar->backTitle()->isHidden() ? std::string("(none)")
                                        : fnd::text(bar->backTitle()->text()).value_or("");
  };
  EXPECT_EQ(back(), "(none)");

  id pane = makePage("pane");
  msg::setTitle(pane, "Vitreo"_ns);
  id inner = msg::initWithRootViewController(msg::alloc(UINavigationController), pane);
  msg::pushViewController_animated(outer, inner, true);
  // The pane is the root of the nested controller, so nothing lies under it there; the title comes
  // from the page under the nested controller in the outer stack.
  EXPECT_EQ(back(), "Settings");
  id choices = makePage("choices");
  msg::pushViewController_animated(inner, choices, true);
  EXPECT_EQ(back(), "Vitreo");

  auto nav = objc::cast<ui::NavigationController>(outer);
  // Going back is asked of the outer controller, but the page popped belongs to the inner one,
  // whose stack still has two pages.
  ASSERT_TRUE(nav->goBack());
  EXPECT_EQ(msg::topViewController(inner), pane) << "the nested page first";
  EXPECT_EQ(msg::topViewController(outer), inner);
  EXPECT_EQ(back(), "Settings");
  ASSERT_TRUE(nav->goBack());
  EXPECT_EQ(msg::topViewController(outer), list);
  EXPECT_EQ(back(), "(none)");
  EXPECT_FALSE(nav->goBack()) << "nothing under the first page";
}

std::vector<id> taps;
void tapped(id, SEL, id sender) {
  taps.push_back(sender);
}
void (*origTapped)(id, SEL, id);
// The null entry marks that the replacement ran; the original then adds the sender, so one hooked
// tap leaves two entries.
void replacedTapped(id self, SEL cmd, id sender) {
  taps.push_back(nullptr);
  origTapped(self, cmd, sender);
}

TEST(NavigationTest, ABarButtonTapSendsItsActionThroughTheRuntime) {
  objc::Class cls = objc::objc_registerClass("TapTarget", NSObject);
  // The encoding "v@:@" describes a method that returns nothing and takes self, the selector and
  // one object, here the sender.
  objc::class_addMethod(cls, objc::sel_registerName("tapped:"), reinterpret_cast<objc::IMP>(&tapped), "v@:@");
  id target = msg::init(msg::alloc(id(cls)));
  id item = msg::initWithTitle_style_target_action(msg::alloc(UIBarButtonItem), "Go"_ns, 0, target,
                                                   objc::sel_registerName("tapped:"));
  auto button = objc::cast<ui::BarButtonItem>(item);
  button->tap();
  EXPECT_EQ(taps, std::vector<id>{item});

  // The hook is set after the button was made and already tapped. It takes effect only if each tap
  // looks the method up again rather than keeping the function found earlier.
  MSHookMessageEx(cls, objc::sel_registerName("tapped:"), &replacedTapped, &origTapped);
  button->tap();
  EXPECT_EQ(taps, (std::vector<id>{item, nullptr, item})) << "the replacement answers";

  // The target exists but has no method for this action, so the tap must be ignored rather than
  // sent.
  id elsewhere = msg::initWithTitle_style_target_action(msg::alloc(UIBarButtonItem), "No"_ns, 0, target,
                                                        objc::sel_registerName("notAnAction:"));
  objc::cast<ui::BarButtonItem>(elsewhere)->tap();
  // Once the test lets go of the target it is gone, because the button does not keep it alive. The
  // count stays at the three entries from the earlier taps.
  target = nullptr;
  button->tap();
  EXPECT_EQ(taps.size(), 3u) << "no action, or no target left: nothing";
}

// ---- Scroll views and tables
// ---------------------------------------------------------------------------------

std::vector<double> scrolls;
// The offset is read from the view inside the callback, so the view must have stored the new value
// before it tells its delegate.
void heardScroll(id, SEL, id scrollView) {
  scrolls.push_back(msg::contentOffset(scrollView).y);
}

TEST(TableTest, TheDelegateHearsEveryChangeOfTheOffsetAndTheContentMoves) {
  objc::Class cls = objc::objc_registerClass("ScrollListener", NSObject);
  objc::class_addMethod(cls, msg::scrollViewDidScroll.sel(), reinterpret_cast<objc::IMP>(&heardScroll),
                        "v@:@");
  id listener = msg::init(msg::alloc(id(cls)));
  id table = msg::initWithFrame_style(msg::alloc(UITableView), CGRectMake(0, 0, 320, 400), 1);
  msg::setDelegate(table, listener);
  // The header is made 200 wide on purpose: the table widens it to its own 320 and keeps the
  // height of 120.
  id header = view(CGRectMake(0, 0, 200, 120));
  msg::setTableHeaderView(table, header);
  EXPECT_EQ(msg::frame(header), CGRectMake(0, 0, 320, 120)) << "the header spans the table";
  msg::setTableHeaderView(table, header);
  EXPECT_EQ(msg::tableHeaderView(table), header);

  // The second 30 changes nothing and is not reported, so four calls give three events. The final
  // 0 counts because it differs from -12.5.
  for (double y : {30.0, 30.0, -12.5, 0.0}) msg::setContentOffset(table, CGPointMake(0, y));
  EXPECT_EQ(scrolls, (std::vector<double>{30, -12.5, 0}));
  msg::setContentOffset(table, CGPointMake(0, 75));
  // The content moves opposite to the offset: an offset of 75 places the content view at -75. The
  // header is a child of that view and so scrolls along with the rows.
  EXPECT_EQ(msg::frame(objc::cast<ui::TableView>(table)->contentView()).origin, CGPointMake(0, -75));
  EXPECT_EQ(msg::superview(header), id(objc::cast<ui::TableView>(table)->contentView()));
}

}  // namespace
