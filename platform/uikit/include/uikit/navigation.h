// Navigation: navigation controllers with their bars, navigation items and bar button items.
//
// A navigation controller owns a stack of view controllers (the bottom one is its root) and a navigation bar.
// Its view holds the bar at the top (below the status bar, for a controller that no other encloses) and the
// top controller's view below it. Each child's parent is the navigation controller, so a child's
// `navigationController` is the nearest enclosing one; a navigation controller pushed into another hides its
// own bar and lends the enclosing one its top page's navigation item, so the outer bar shows the inner page's
// title, title view and buttons (as the Settings app nests a page's navigation controller in its own).
//
// Appearance: a navigation controller forwards `viewWillAppear:`, `viewDidAppear:`, `viewWillDisappear:` and
// `viewDidDisappear:` to its top controller, as messages. Pushing or popping while on screen loads the new
// page's view, then tells the old page it will disappear and the new one it will appear, swaps the views,
// and ends with the old page's `viewDidDisappear:` and the new page's `viewDidAppear:`. There are no
// transition animations.
//
// A navigation bar draws its bar tint colour as its background (a translucent bar at 85 % of it), a hairline
// under itself unless it has a shadow image, its top item's title view (or a title in the colour of its
// title text attributes) in the middle, the right bar button item's title at the right, and, when there is a
// page to go back to, the back button at the left: a chevron and that page's title in the bar's tint colour.
// Its background reaches up under the status bar above it, as the bar of an app's screen does. A tap on the
// bar (its title and pictures pass touches to it) within 88 points of its right edge taps the right bar
// button item, one left of the back title's end (at least 60 points in) goes back. A bar button
// item's tap sends its action to its target through the runtime, with the item as the sender; the target is
// held weakly, as the platform holds it.
//
// Main thread only, like the views.
#pragma once

#include <vector>

#include "objc/object.h"
#include "objc/runtime.h"
#include "uikit/label.h"
#include "uikit/views.h"

namespace ui {

class NavigationBar;
class NavigationController;

class BarButtonItem : public objc::Object {
 public:
  BarButtonItem() = default;
  id title() const { return title_; }
  int64_t style() const { return style_; }
  id target() const { return target_.lock(); }
  objc::SEL action() const { return action_; }
  id tintColor() const { return tintColor_; }
  void setTintColor(const id& colour) { tintColor_ = colour; }
  void configure(const id& title, int64_t style, const id& target, objc::SEL action);

  // What a tap does: [target action:self] (or [target action] for an action without a sender); nothing
  // without a live target that answers the action with one of those two signatures.
  void tap();

 private:
  id title_;
  int64_t style_ = 0;
  objc::Weak<objc::Object> target_;
  objc::SEL action_ = nullptr;
  id tintColor_;
};

class NavigationItem : public objc::Object {
 public:
  id title() const { return title_; }
  void setTitle(const id& title);
  Ref<View> titleView() const { return titleView_; }
  void setTitleView(const Ref<View>& view);
  Ref<BarButtonItem> rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(const Ref<BarButtonItem>& item);
  // Whether the bar leaves the title out, for a page that shows it large in its own content until that
  // scrolls under the bar (the back button to the page still reads it).
  bool isTitleInContent() const { return titleInContent_; }
  void setTitleInContent(bool inContent);

 private:
  friend class NavigationBar;
  void changed();
  bool titleInContent_ = false;
  id title_;
  Ref<View> titleView_;
  Ref<BarButtonItem> right_;
  objc::Weak<NavigationBar> bar_;  // the bar showing the item, told of changes
};

class NavigationBar : public View {
 public:
  NavigationBar();
  id barTintColor() const { return barTintColor_; }
  void setBarTintColor(const id& colour);
  id shadowImage() const { return shadowImage_; }
  void setShadowImage(const id& image);
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool translucent);
  // A dictionary of text attributes (NSForegroundColorAttributeName → UIColor), or nil.
  id titleTextAttributes() const { return titleTextAttributes_; }
  void setTitleTextAttributes(const id& attributes);
  // The item shown: the navigation item of the controller's top page.
  id topItem() const;
  // The colour the title is drawn in: the title text attributes' foreground colour, or nil.
  id titleColor() const;
  // The navigation item of the page the back button returns to, or nil when there is none.
  id backItem() const;
  // The back button's label (hidden when there is no page to go back to).
  const Ref<Label>& backTitle() const { return backTitle_; }
  const Ref<Label>& rightTitle() const { return rightTitle_; }

  void layoutSubviews();
  // A tap at the right of the bar taps the right bar button item; at the left, the back button.
  void touchesBegan(const id& touches, const id& event);
  void touchesEnded(const id& touches, const id& event);

 private:
  friend class NavigationController;
  objc::Weak<NavigationController> controller_;
  id barTintColor_, shadowImage_, titleTextAttributes_;
  bool translucent_ = true;
  Ref<View> hairline_, underlay_;
  Ref<ImageView> backChevron_;
  Ref<Label> title_, rightTitle_, backTitle_;
  id drawnBackTint_;
  double underlayHeight_ = 0;
  Ref<View> shownTitleView_;
};

class NavigationController : public ViewController {
 public:
  NavigationController();
  const std::vector<Ref<ViewController>>& viewControllers() const { return stack_; }
  Ref<ViewController> topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
  Ref<NavigationBar> navigationBar() const { return bar_; }
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden);

  void setRoot(const Ref<ViewController>& root);
  void push(const Ref<ViewController>& controller);
  Ref<ViewController> pop();
  // The page the back button returns to: the page under the top one of the innermost navigation controller
  // shown here that has one, else of this one. `goBack` pops that controller; false when there is no page to
  // go back to.
  Ref<ViewController> backPage() const;
  [[nodiscard]] bool goBack();

  // The top page's navigation item, so that an enclosing bar shows the page's; its own when empty.
  id navigationItem();
  void loadView();
  void viewWillAppear(bool animated);
  void viewDidAppear(bool animated);
  void viewWillDisappear(bool animated);
  void viewDidDisappear(bool animated);

  // Places the bar and the top page's view in the controller's view.
  void layoutContent();

 private:
  void adopt(const Ref<ViewController>& child);
  void show(const Ref<ViewController>& leaving, const Ref<ViewController>& coming);
  void barsChanged();
  std::vector<Ref<ViewController>> stack_;
  Ref<NavigationBar> bar_;
  bool barHidden_ = false;
  bool onScreen_ = false;
};

// The nearest navigation controller enclosing `controller`, or null.
Ref<NavigationController> navigationControllerOf(const ViewController& controller);

// The colour of the status bar's content, as the page on screen set it; nil for the default.
id statusBarTintColor();
void setStatusBarTintColor(const id& colour);

}  // namespace ui
