// Navigation controllers, bars, items and bar button items, and their messages.
#include "uikit/navigation.h"

#include <algorithm>

#include "foundation/objects.h"
#include "objc/define.h"
#include "uikit/UIKit.h"
#include "uikit/controls.h"
#include "uikit/shapes.h"
#include "uikit/touch.h"

namespace ui {
namespace {

// The bar's own height in points; the strip behind the status bar is not part of it.
constexpr double kBarHeight = 44;
constexpr double kTitleMargin = 88;  // room for a bar button on either side of the title

id colourOf(cg::RGBA rgba) {
  return objc::make<Color>(rgba);
}

// The status bar covers the top of the screen: taller on screens with a sensor housing.
double statusBarHeight() {
  // An 812-point screen gets 44 and a 667-point one gets 20.
  return Screen::main()->bounds().size.height >= 812 ? 44 : 20;
}

// The view of a navigation controller: lays out the bar and the top page's view when its size changes.
class LayoutContainerView : public View {
 public:
  // The default layout runs first, so the frames that layoutContent gives the bar and the page are
  // the ones that stay.
  void layoutSubviews() {
    View::layoutSubviews();
    if (auto controller = controller_.lock()) controller->layoutContent();
  }
  // Weak because the controller owns this view; a strong reference back would keep both alive for
  // good.
  objc::Weak<NavigationController> controller_;
};

id statusBarColour;

}  // namespace

id statusBarTintColor() {
  return statusBarColour;
}
void setStatusBarTintColor(const id& colour) {
  statusBarColour = colour;
}

// ---- View controllers' navigation side
// -----------------------------------------------------------------------

id ViewController::navigationItem() {
  // The item is made once and starts with the title the controller already has; later titles reach
  // it through setTitle.
  if (!navigationItem_) {
    auto item = objc::make<NavigationItem>();
    item->setTitle(title_);
    navigationItem_ = item;
  }
  return navigationItem_;
}

void ViewController::setTitle(const id& title) {
  // Stored before the item is asked for, because asking may create the item from this very field.
  title_ = title;
  // The controller's own item, also for a navigation controller (whose `navigationItem` is its top page's).
  if (auto item = objc::cast<NavigationItem>(ViewController::navigationItem())) item->setTitle(title);
}

// The search starts at the parent, so a navigation controller finds the one around it and not
// itself. layoutContent uses this to tell a nested controller from an outermost one.
Ref<NavigationController> navigationControllerOf(const ViewController& controller) {
  for (Ref<ViewController> p = controller.parentViewController(); p; p = p->parentViewController())
    if (auto nav = objc::cast<NavigationController>(p)) return nav;
  return nullptr;
}

// ---- Bar button items and navigation items
// -------------------------------------------------------------------

void BarButtonItem::configure(const id& title, int64_t style, const id& target, objc::SEL action) {
  // The target is held weakly, so a button does not keep the object it reports to alive.
  title_ = title;
  style_ = style;
  target_ = objc::Weak<objc::Object>(target);
  action_ = action;
}

void BarButtonItem::tap() {
  sendAction(target_.lock(), action_, id(this));
}

// The bar sets this link when it lays the item out. An item that no bar has shown yet has nothing
// to mark, and its values are read when its turn comes. The bar is only marked, so several changes
// in a row cost one layout.
void NavigationItem::changed() {
  if (auto bar = bar_.lock()) bar->setNeedsLayout();
}
void NavigationItem::setTitle(const id& title) {
  title_ = title;
  changed();
}
void NavigationItem::setTitleView(const Ref<View>& view) {
  titleView_ = view;
  changed();
}
// An unchanged value returns before marking the bar, so it can be set again and again without
// causing layouts.
void NavigationItem::setTitleInContent(bool inContent) {
  if (inContent == titleInContent_) return;
  titleInContent_ = inContent;
  changed();
}
void NavigationItem::setRightBarButtonItem(const Ref<BarButtonItem>& item) {
  right_ = item;
  changed();
}

// ---- Navigation bars
// ---------------------------------------------------------------------------------------------

// The back button's chevron, 13 × 21 points, in `tint`.
id backChevronPicture(cg::RGBA tint) {
  using namespace shapes;
  // Both strokes share the tip at (2.2, 10.5), which joins them into one chevron. Coordinates are
  // points times `s`: at a scale of 3 the tip falls at (6.6, 31.5).
  return picture({13, 21}, Screen::main()->scale(), [tint](cg::Bitmap& b, double s) {
    fill(b, tint,
         either(segment(11 * s, 1.8 * s, 2.2 * s, 10.5 * s, 3 * s),
                segment(2.2 * s, 10.5 * s, 11 * s, 19.2 * s, 3 * s)));
  });
}

// The parts are made once and stay in the bar for its lifetime; layout only fills, moves and hides
// them. They are added back to front, so the underlay must come first or it would cover the
// others.
NavigationBar::NavigationBar()
    : hairline_(objc::make<View>()),
      underlay_(objc::make<View>()),
      backChevron_(objc::make<ImageView>()),
      title_(objc::make<Label>()),
      rightTitle_(objc::make<Label>()),
      backTitle_(objc::make<Label>()) {
  hairline_->setBackgroundColor(colourOf({0, 0, 0, 0.3}));
  // On the platform 1 is centred, and 2, used for the right button's title, is right-aligned.
  title_->setTextAlignment(1);
  title_->setFont(objc::make<Font>(17.0, UIFontWeightBold));
  rightTitle_->setTextAlignment(2);
  addSubview(underlay_);
  addSubview(backChevron_);
  addSubview(backTitle_);
  addSubview(hairline_);
  addSubview(title_);
  addSubview(rightTitle_);
}

// Like the other appearance setters, this stores the value and marks the bar; layoutSubviews is
// where it takes effect.
void NavigationBar::setBarTintColor(const id& colour) {
  barTintColor_ = colour;
  setNeedsLayout();
}
void NavigationBar::setShadowImage(const id& image) {
  shadowImage_ = image;
  setNeedsLayout();
}
void NavigationBar::setTranslucent(bool translucent) {
  translucent_ = translucent;
  setNeedsLayout();
}
void NavigationBar::setTitleTextAttributes(const id& attributes) {
  titleTextAttributes_ = attributes;
  setNeedsLayout();
}

// Both steps are messages, so a nested navigation controller answers with its own top page's item
// and replacements take effect. There is no item until loadView has linked the bar to its
// controller.
id NavigationBar::topItem() const {
  auto controller = controller_.lock();
  return controller ? msg::navigationItem(id(msg::topViewController(id(controller)))) : id();
}

// The page behind may belong to a nested controller, as backPage looks there first.
id NavigationBar::backItem() const {
  auto controller = controller_.lock();
  auto page = controller ? controller->backPage() : nullptr;
  return page ? msg::navigationItem(id(page)) : id();
}

// Null when the attributes are not a dictionary or hold no colour for the key; Label::setTextColor
// turns that into black.
id NavigationBar::titleColor() const {
  auto attributes = objc::cast<fnd::Dictionary>(titleTextAttributes_);
  return attributes ? objc::cast<Color>(attributes->objectForKey(NSForegroundColorAttributeName)) : nullptr;
}

// Brings everything the bar shows up to date from its own settings, the top item and the item of
// the page behind. It can run any number of times, since it replaces values and adds a title view
// only when that view is not in the bar yet.
void NavigationBar::layoutSubviews() {
  View::layoutSubviews();
  CGRect bounds = this->bounds();
  auto tint = objc::cast<Color>(barTintColor_);
  cg::RGBA background = tint ? tint->rgba() : cg::RGBA{0.97, 0.97, 0.97, 1};
  // Scales the tint's own alpha instead of replacing it: 1 becomes 0.85 and 0.5 becomes 0.425.
  if (translucent_) background.a *= 0.85;
  setBackgroundColor(colourOf(background));
  underlay_->setBackgroundColor(colourOf(background));
  // Lies above the bar's top edge, at a negative y, to carry the bar's colour behind the status
  // bar. With a height of 44 it covers -44 to 0. This works only while the bar does not clip to
  // its bounds.
  underlay_->setFrame(CGRectMake(0, -underlayHeight_, bounds.size.width, underlayHeight_));
  underlay_->setHidden(underlayHeight_ <= 0);
  // Starts at the bottom edge and so lies outside the bounds: from 44 to 44.5 in a 44-point bar.
  // Any shadow image hides it.
  hairline_->setFrame(CGRectMake(0, bounds.size.height, bounds.size.width, 0.5));
  hairline_->setHidden(shadowImage_ != nullptr);

  // A hidden bar (a nested navigation controller's) leaves the item's views to the bar that shows them.
  if (isHidden()) return;
  auto item = objc::cast<NavigationItem>(topItem());
  // Gives the item its way back to the bar, so later changes to the title or the button mark this
  // bar for layout. Weak, as the item belongs to its page and may outlive the bar.
  if (item) item->bar_ = objc::Weak<NavigationBar>(Ref<NavigationBar>(this));
  Ref<View> titleView = item ? item->titleView() : nullptr;
  // The previous title view is taken out only if it still lies in this bar; one that has since
  // moved to another view is left there.
  if (shownTitleView_ && shownTitleView_ != titleView && shownTitleView_->superview() == this)
    msg::removeFromSuperview(id(shownTitleView_));
  shownTitleView_ = titleView;
  // A 375-point bar leaves 199 points for the title, and one narrower than 176 leaves none instead
  // of a negative width.
  double width = std::max(0.0, bounds.size.width - 2 * kTitleMargin);
  CGRect middle = CGRectMake(kTitleMargin, 0, width, bounds.size.height);
  if (titleView) {
    if (titleView->superview() != this) msg::addSubview(id(this), id(titleView));
    msg::setFrame(id(titleView), middle);
  }
  // The label gives way to a title view, or to a page that shows the title in its content. Its
  // text is set all the same, so it is current when the label shows again.
  title_->setHidden(titleView != nullptr || (item && item->isTitleInContent()));
  title_->setText(item ? item->title() : nullptr);
  title_->setTextColor(titleColor());
  title_->setFrame(middle);

  Ref<BarButtonItem> right = item ? item->rightBarButtonItem() : nullptr;
  rightTitle_->setHidden(!right);
  rightTitle_->setText(right ? right->title() : nullptr);
  // The button's own tint wins over the one the bar has or inherits.
  rightTitle_->setTextColor(right && right->tintColor() ? right->tintColor() : tintColor());
  // Ends 8 points short of the right edge: in a 375-point bar it runs from 287 to 367.
  rightTitle_->setFrame(
      CGRectMake(bounds.size.width - kTitleMargin, 0, kTitleMargin - 8, bounds.size.height));

  auto back = objc::cast<NavigationItem>(backItem());
  id controls = tintColor();
  backTitle_->setHidden(!back);
  backChevron_->setHidden(!back);
  backTitle_->setText(back ? back->title() : nullptr);
  backTitle_->setTextColor(controls ? controls : colourOf({0, 0.48, 1, 1}));
  // Measured after the text is set, as the width would otherwise be that of the previous page's
  // title.
  double backWidth = back ? backTitle_->intrinsicContentSize().width : 0;
  // Starts 5 points past the chevron, which ends at 21. A long title is held to half the bar less
  // 80: 107.5 points in a 375-point bar, so it ends at 133.5 at the latest.
  backTitle_->setFrame(
      CGRectMake(26, 0, std::min(backWidth, std::max(0.0, bounds.size.width / 2 - 80)), bounds.size.height));
  // The picture is drawn again only when there is none yet or the tint differs from the one last
  // used; other layouts reuse it.
  if (back && (!backChevron_->image() || !(controls == drawnBackTint_))) {
    auto colour = objc::cast<Color>(controls);
    backChevron_->setImage(
        objc::cast<Image>(backChevronPicture(colour ? colour->rgba() : cg::RGBA{0, 0.48, 1, 1})));
    drawnBackTint_ = controls;
  }
  // Centred vertically: 11.5 points from the top of a 44-point bar.
  backChevron_->setFrame(CGRectMake(8, (bounds.size.height - 21) / 2, 13, 21));
}

// Deliberately empty: View's own version would pass the touch on to the superview.
void NavigationBar::touchesBegan(const id&, const id&) {}

// Acts when the finger lifts, and only if it lifts inside the bar. The underlay lies outside the
// bounds, so lifting over the status bar does nothing.
void NavigationBar::touchesEnded(const id& touches, const id&) {
  Ref<Touch> touch = firstTouch(touches);
  if (!touch) return;
  CGPoint at = touch->locationInView(id(this));
  if (!pointInside(at, nullptr)) return;
  Ref<NavigationBar> keep(this);  // going back or the button's action may take the bar away
  auto item = objc::cast<NavigationItem>(topItem());
  Ref<BarButtonItem> right = item ? item->rightBarButtonItem() : nullptr;
  // The whole 88-point strip at the right counts as the button, not just its text: from 287 on in
  // a 375-point bar. It is tested before the back button.
  if (right && at.x >= bounds().size.width - kTitleMargin) return right->tap();
  // The back button reaches from the left edge to the end of its title, but at least to 60, so a
  // short title stays easy to hit: a 20-point title ends at 46 and still answers up to 60.
  double backEnd = std::max(60.0, backTitle_->frame().origin.x + backTitle_->frame().size.width);
  if (!backTitle_->isHidden() && at.x < backEnd)
    if (auto controller = controller_.lock())
      (void)controller->goBack();  // on the first page it does nothing
}

// ---- Navigation controllers
// --------------------------------------------------------------------------------------

NavigationController::NavigationController() : bar_(objc::make<NavigationBar>()) {}

// Each page has to pass through here before it joins the stack, because the parent link is what
// navigationControllerOf follows. The link is weak; the stack is what keeps the page alive.
void NavigationController::adopt(const Ref<ViewController>& child) {
  child->setParentViewController(Ref<ViewController>(this));
  // A navigation controller inside another shows its pages in the enclosing bar.
  if (auto nested = objc::cast<NavigationController>(id(child))) nested->setNavigationBarHidden(true);
}

// Null leaves the stack as it was. The page's view is not asked for here; loadView puts it in the
// container.
void NavigationController::setRoot(const Ref<ViewController>& root) {
  if (!root) return;
  stack_.clear();
  adopt(root);
  stack_.push_back(root);
  barsChanged();
}

// The flag takes effect in layoutContent, which the container's layout calls. The check matters
// because asking for the view would load it.
void NavigationController::setNavigationBarHidden(bool hidden) {
  barHidden_ = hidden;
  if (isViewLoaded()) msg::setNeedsLayout(view());
}

// An enclosing bar shows the item of the innermost page, so a change in a nested stack has to mark
// the bar of every controller outwards, not just this one's.
void NavigationController::barsChanged() {
  for (Ref<NavigationController> nav(this); nav; nav = navigationControllerOf(*nav))
    nav->bar_->setNeedsLayout();
  if (isViewLoaded())
    if (auto container = objc::cast<View>(view())) container->setNeedsLayout();
}

// Swaps one page for another, after the caller has updated the stack. The pages hear about
// appearing only if this controller is on screen; if its view is merely loaded the views are
// swapped silently, and if it is not loaded only the bars are marked.
void NavigationController::show(const Ref<ViewController>& leaving, const Ref<ViewController>& coming) {
  bool visible = onScreen_ && isViewLoaded();
  if (visible) {
    // Asked for just to load it, so the page's `viewDidLoad` comes before its `viewWillAppear:`.
    msg::view(id(coming));
    msg::viewWillDisappear(id(leaving), false);
    msg::viewWillAppear(id(coming), false);
  }
  if (isViewLoaded()) {
    msg::removeFromSuperview(msg::view(id(leaving)));
    msg::addSubview(view(), msg::view(id(coming)));
    // Places whichever page is on top of the stack, which is why the stack must change before this
    // method is called.
    layoutContent();
  }
  barsChanged();
  if (visible) {
    msg::viewDidDisappear(id(leaving), false);
    msg::viewDidAppear(id(coming), false);
  }
}

// Null and a controller already in the stack are ignored, so no page is ever in it twice. On an
// empty stack the controller becomes the root, as there is no page to leave.
void NavigationController::push(const Ref<ViewController>& controller) {
  if (!controller || std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) return;
  if (stack_.empty()) return setRoot(controller);
  Ref<ViewController> leaving = stack_.back();
  adopt(controller);
  stack_.push_back(controller);
  show(leaving, controller);
}

// The root is never popped; null says that nothing happened. The local reference keeps the page
// alive once it is off the stack.
Ref<ViewController> NavigationController::pop() {
  if (stack_.size() < 2) return nullptr;
  Ref<ViewController> leaving = stack_.back();
  stack_.pop_back();
  show(leaving, stack_.back());
  // Cut only after show, so the page can still find its navigation controller while it hears that
  // it is disappearing.
  leaving->setParentViewController(nullptr);
  return leaving;
}

// The innermost stack comes first. If the outer one holds A and a nested controller with B and C,
// the answer is B; once the nested one is down to B, it is A. goBack goes the same way, so the
// back title names the page a tap leads to. The two must change together.
Ref<ViewController> NavigationController::backPage() const {
  if (auto nested = objc::cast<NavigationController>(id(topViewController())))
    if (auto page = nested->backPage()) return page;
  return stack_.size() >= 2 ? stack_[stack_.size() - 2] : nullptr;
}

// True when some level popped a page. This controller pops its own only after the nested one had
// nothing left to pop.
bool NavigationController::goBack() {
  if (auto nested = objc::cast<NavigationController>(id(topViewController())))
    if (nested->goBack()) return true;
  return pop() != nullptr;
}

// Answering for the top page lets an enclosing bar reach the innermost page through any depth of
// nesting. With an empty stack the controller's own item is used.
id NavigationController::navigationItem() {
  if (auto top = topViewController()) return msg::navigationItem(id(top));
  return ViewController::navigationItem();
}

void NavigationController::loadView() {
  auto container = objc::make<LayoutContainerView>();
  container->controller_ = objc::Weak<NavigationController>(Ref<NavigationController>(this));
  container->setFrame(Screen::main()->bounds());
  // The bar exists from construction but has no items to show until this link is made.
  bar_->controller_ = objc::Weak<NavigationController>(Ref<NavigationController>(this));
  // Has to come before layoutContent, which returns at once while no view is set.
  setView(container);
  msg::addSubview(id(container), id(bar_));
  if (auto top = topViewController()) msg::addSubview(id(container), msg::view(id(top)));
  layoutContent();
}

// Places the bar and the top page. On an 812-point screen the bar starts at 44 and the page at 88
// with 724 points left; at 667 points these are 20, 64 and 603. With the bar hidden the page fills
// the container.
void NavigationController::layoutContent() {
  if (!isViewLoaded()) return;
  auto container = objc::cast<View>(view());
  CGRect bounds = container->bounds();
  // A nested controller's container gets its place from the enclosing controller, so it leaves no
  // room for the status bar a second time.
  double top = navigationControllerOf(*this) ? 0 : statusBarHeight();
  bar_->setHidden(barHidden_);
  bar_->underlayHeight_ = top;
  msg::setFrame(id(bar_), CGRectMake(0, top, bounds.size.width, kBarHeight));
  // Marked explicitly because a frame of unchanged size does not mark a view, and the underlay's
  // height may have changed alone.
  bar_->setNeedsLayout();
  double contentTop = barHidden_ ? 0 : top + kBarHeight;
  if (auto page = topViewController())
    msg::setFrame(msg::view(id(page)), CGRectMake(0, contentTop, bounds.size.width,
                                                  std::max(0.0, bounds.size.height - contentTop)));
}

void NavigationController::viewWillAppear(bool animated) {
  msg::viewWillAppear(id(topViewController()), animated);
}
void NavigationController::viewDidAppear(bool animated) {
  // show sends appearance messages only while this is set. It is set before the page is told, so a
  // push from the page's own `viewDidAppear:` already counts as on screen.
  onScreen_ = true;
  msg::viewDidAppear(id(topViewController()), animated);
}
void NavigationController::viewWillDisappear(bool animated) {
  msg::viewWillDisappear(id(topViewController()), animated);
}
void NavigationController::viewDidDisappear(bool animated) {
  // Cleared before the page is told, so changes to the stack made in answer to the message swap
  // views without further appearance messages.
  onScreen_ = false;
  msg::viewDidDisappear(id(topViewController()), animated);
}

// ---- Messages
// ------------------------------------------------------------------------------------------------

namespace {

using objc::as;

id navigationControllerMessage(id self, objc::SEL) {
  return navigationControllerOf(*as<ViewController>(self));
}
id parentViewControllerMessage(id self, objc::SEL) {
  return as<ViewController>(self)->parentViewController();
}

id initWithRootViewController(id self, objc::SEL, id root) {
  as<NavigationController>(self)->setRoot(objc::cast<ViewController>(root));
  return self;
}
// The animation flag is ignored: pages change at once, and they are told that nothing is animated.
void pushViewController(id self, objc::SEL, id controller, bool) {
  as<NavigationController>(self)->push(objc::cast<ViewController>(controller));
}
id popViewController(id self, objc::SEL, bool) {
  return as<NavigationController>(self)->pop();
}
id topViewControllerOf(id self, objc::SEL) {
  return as<NavigationController>(self)->topViewController();
}
id viewControllersOf(id self, objc::SEL) {
  // The array is a copy of the stack, root first, and later pushes do not alter it. The begin and
  // end come from separate calls, so `viewControllers` must answer the same container both times,
  // not a fresh copy.
  std::vector<id> items(as<NavigationController>(self)->viewControllers().begin(),
                        as<NavigationController>(self)->viewControllers().end());
  return objc::make<fnd::Array>(std::move(items));
}
id navigationBarOf(id self, objc::SEL) {
  return as<NavigationController>(self)->navigationBar();
}

id barButtonInit(id self, objc::SEL, id title, int64_t style, id target, objc::SEL action) {
  as<BarButtonItem>(self)->configure(title, style, target, action);
  return self;
}

}  // namespace

// Makes the C++ methods reachable as messages. UIViewController is set up ahead of
// UINavigationController, which names it as its superclass.
void registerNavigationClasses() {
  using objc::ClassBuilder;
  objc::Class root = objc::NSObjectClass();
  ClassBuilder<ViewController>("UIViewController", root)
      .method<&ViewController::title>(msg::title)
      .method<&ViewController::setTitle>(msg::setTitle)
      .method<&ViewController::navigationItem>(msg::navigationItem)
      .imp(msg::navigationController, &navigationControllerMessage)
      .imp(msg::parentViewController, &parentViewControllerMessage);

  ClassBuilder<BarButtonItem>("UIBarButtonItem", root)
      .imp(msg::initWithTitle_style_target_action, &barButtonInit)
      .method<&BarButtonItem::title>(msg::title)
      .method<&BarButtonItem::style>(msg::style)
      .method<&BarButtonItem::target>(msg::target)
      .method<&BarButtonItem::action>(msg::action)
      .method<&BarButtonItem::tintColor>(msg::tintColor)
      .method<&BarButtonItem::setTintColor>(msg::setTintColor);

  ClassBuilder<NavigationItem>("UINavigationItem", root)
      .method<&NavigationItem::title>(msg::title)
      .method<&NavigationItem::setTitle>(msg::setTitle)
      .method<&NavigationItem::titleView>(msg::titleView)
      .method<&NavigationItem::setTitleView>(msg::setTitleView)
      .method<&NavigationItem::rightBarButtonItem>(msg::rightBarButtonItem)
      .method<&NavigationItem::setRightBarButtonItem>(msg::setRightBarButtonItem);

  // `layoutSubviews` and the touch methods are not virtual in View, so these entries are what
  // makes the bar's versions run; without them the messages would reach View's.
  ClassBuilder<NavigationBar>("UINavigationBar", UIView)
      .method<&NavigationBar::barTintColor>(msg::barTintColor)
      .method<&NavigationBar::setBarTintColor>(msg::setBarTintColor)
      .method<&NavigationBar::shadowImage>(msg::shadowImage)
      .method<&NavigationBar::setShadowImage>(msg::setShadowImage)
      .method<&NavigationBar::isTranslucent>(msg::isTranslucent)
      .method<&NavigationBar::setTranslucent>(msg::setTranslucent)
      .method<&NavigationBar::titleTextAttributes>(msg::titleTextAttributes)
      .method<&NavigationBar::setTitleTextAttributes>(msg::setTitleTextAttributes)
      .method<&NavigationBar::topItem>(msg::topItem)
      .method<&NavigationBar::layoutSubviews>(msg::layoutSubviews)
      .method<&NavigationBar::touchesBegan>(msg::touchesBegan_withEvent)
      .method<&NavigationBar::touchesEnded>(msg::touchesEnded_withEvent);

  ClassBuilder<LayoutContainerView>("UILayoutContainerView", UIView)
      .method<&LayoutContainerView::layoutSubviews>(msg::layoutSubviews);

  // The item, loading and appearance methods hide ViewController's instead of overriding them
  // virtually. A new one needs an entry here as well, and callers have to send the message to
  // reach it.
  ClassBuilder<NavigationController>("UINavigationController", UIViewController)
      .imp(msg::initWithRootViewController, &initWithRootViewController)
      .imp(msg::pushViewController_animated, &pushViewController)
      .imp(msg::popViewControllerAnimated, &popViewController)
      .imp(msg::topViewController, &topViewControllerOf)
      .imp(msg::viewControllers, &viewControllersOf)
      .imp(msg::navigationBar, &navigationBarOf)
      .method<&NavigationController::isNavigationBarHidden>(msg::isNavigationBarHidden)
      .method<&NavigationController::setNavigationBarHidden>(msg::setNavigationBarHidden)
      .method<&NavigationController::navigationItem>(msg::navigationItem)
      .method<&NavigationController::loadView>(msg::loadView)
      .method<&NavigationController::viewWillAppear>(msg::viewWillAppear)
      .method<&NavigationController::viewDidAppear>(msg::viewDidAppear)
      .method<&NavigationController::viewWillDisappear>(msg::viewWillDisappear)
      .method<&NavigationController::viewDidDisappear>(msg::viewDidDisappear);
}

}  // namespace ui
