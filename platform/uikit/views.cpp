// Layers, views, windows, the screen and view controllers, and their messages.
#include "uikit/views.h"

#include <algorithm>
#include <utility>

#include "animation_capture.h"
#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "uikit/UIKit.h"
#include "uikit/animation.h"

namespace ui {

// ---- Layers
// --------------------------------------------------------------------------------------------------

void Layer::addSublayer(const Ref<Layer>& layer) {
  VITREO_ASSERT_MAIN_THREAD();
  if (!layer || layer.get() == this) return;
  Ref<Layer> keep = layer;  // removing it from its old parent must not destroy it
  // Must come before `superlayer_` is set, since it finds the old parent through that field and
  // clears it. Adding a layer its parent already holds therefore moves it to the end of the list.
  keep->removeFromSuperlayer();
  keep->superlayer_ = this;
  sublayers_.push_back(keep);
}

// Sublayers may outlive this layer through other references, so their bare pointers back to it are
// cleared.
Layer::~Layer() {
  for (const auto& sub : sublayers_) sub->superlayer_ = nullptr;
}

void Layer::removeFromSuperlayer() {
  VITREO_ASSERT_MAIN_THREAD();
  Layer* parent = superlayer_;
  if (!parent) return;
  superlayer_ = nullptr;
  auto& siblings = parent->sublayers_;
  auto it =
      std::find_if(siblings.begin(), siblings.end(), [&](const Ref<Layer>& l) { return l.get() == this; });
  if (it == siblings.end()) return;
  Ref<Layer> self = std::move(*it);  // released after the list is consistent
  siblings.erase(it);
}

// Sorts a copy, so `sublayers_` keeps the order of adding. The sort is stable: A at z 0, B at z -1
// and C at z 0, added in that order, come out as B, A, C. The pointers are borrowed and hold
// nothing alive.
std::vector<Layer*> Layer::drawingOrder() const {
  std::vector<Layer*> order;
  order.reserve(sublayers_.size());
  for (const auto& l : sublayers_) order.push_back(l.get());
  std::stable_sort(order.begin(), order.end(),
                   [](const Layer* a, const Layer* b) { return a->zPosition() < b->zPosition(); });
  return order;
}

// ---- Views
// ---------------------------------------------------------------------------------------------------

View::View() : layer_(objc::make<Layer>()) {
  VITREO_ASSERT_MAIN_THREAD();
  layer_->view_ = this;
}

// ~View asserts the main thread and unlinks layers, so on any other thread the destruction is put
// off to the main queue.
void View::destroy() const {
  if (dispatch::main::isMainThread()) return Object::destroy();
  dispatch_async(dispatch_get_main_queue(), [this] { Object::destroy(); });
}

View::~View() {
  VITREO_ASSERT_MAIN_THREAD();
  // A subview held elsewhere survives its superview. It must lose its pointer back, and its layer
  // must leave this view's layer, which may survive as well.
  for (const auto& sub : owned_) {
    sub->superview_ = nullptr;
    sub->layer_->removeFromSuperlayer();
  }
  // The layer is handed out by layer() and can outlive the view. With `view_` null, subviews()
  // passes over it.
  layer_->view_ = nullptr;
}

void Layer::setOpacity(double opacity) {
  VITREO_ASSERT_MAIN_THREAD();
  // Told before the field changes, while the old opacity is still there to hand over with the new
  // one.
  animation::opacityWillChange(*this, opacity_, opacity);
  opacity_ = opacity;
}

void View::setFrame(CGRect frame) {
  VITREO_ASSERT_MAIN_THREAD();
  // Read before the layer takes the new frame, because the subviews are resized by the difference.
  // A change of origin alone neither resizes them nor asks for layout.
  CGSize oldSize = layer_->frame().size;
  layer_->setFrame(frame);
  if (oldSize != frame.size) {
    resizeSubviews(oldSize);
    needsLayout_ = true;
  }
}

// Subviews follow their superview's size change as their autoresizing masks say.
void View::resizeSubviews(CGSize oldSize) {
  // Relies on setFrame() having stored the new frame already.
  const CGSize newSize = layer_->frame().size;
  // Splits one axis's change evenly among its flexible parts. When the parent grows from 100 to
  // 130, a flexible start margin and length get 15 each, so the view moves by 15 and grows by 15.
  // With all three parts flexible, each gets 10.
  auto resizeAxis = [](double& origin, double& length, double parentOld, double parentNew, bool flexStart,
                       bool flexLength, bool flexEnd) {
    double delta = parentNew - parentOld;
    int parts = flexStart + flexLength + flexEnd;
    // Also keeps the division below from having zero parts.
    if (parts == 0 || delta == 0) return;
    double share = delta / parts;
    if (flexStart) origin += share;
    // Shrinking stops at zero: a length of 10 with a share of -15 becomes 0, not -5.
    if (flexLength) length = std::max(0.0, length + share);
  };
  for (View* sub : subviews()) {
    uint64_t m = sub->autoresizingMask_;
    // A mask of zero leaves the subview's frame as it is.
    if (!m) continue;
    CGRect f = sub->frame();
    resizeAxis(f.origin.x, f.size.width, oldSize.width, newSize.width, m & kFlexibleLeftMargin,
               m & kFlexibleWidth, m & kFlexibleRightMargin);
    resizeAxis(f.origin.y, f.size.height, oldSize.height, newSize.height, m & kFlexibleTopMargin,
               m & kFlexibleHeight, m & kFlexibleBottomMargin);
    // Going through setFrame() carries the change down, since a subview whose size changed resizes
    // its own subviews in turn.
    sub->setFrame(f);
  }
}

// The order comes from the layers, not from `owned_`, so it is back to front with zPosition
// counted. Layers that belong to no view are skipped.
std::vector<View*> View::subviews() const {
  std::vector<View*> views;
  for (Layer* l : layer_->drawingOrder())
    if (l->view_) views.push_back(l->view_);
  return views;
}

// The walk starts at the view itself, so a window is its own window. A tree with no window above
// it gives null.
Window* View::window() const {
  for (const View* v = this; v; v = v->superview_)
    if (Window* w = v->ownWindow()) return w;
  return nullptr;
}

namespace {

// `view` and its subtree in walking order: each view before its subviews, subviews back to front, each with
// its subtree whole. Strong references, so that a replaced message that changes the tree frees nothing still
// listed.
void collectSubtree(View* view, std::vector<Ref<View>>& into) {
  into.emplace_back(view);
  for (View* sub : view->subviews()) collectSubtree(sub, into);
}

// A view counts as within itself, so the root of a moved subtree passes this test.
bool isWithin(const View* view, const View* ancestor) {
  for (; view; view = view->superview())
    if (view == ancestor) return true;
  return false;
}

}  // namespace

void View::announceWindowChange(View* root, Window* from, Window* to, bool after) {
  // A move inside one window, or between two places outside any window, is not announced.
  if (from == to) return;
  std::vector<Ref<View>> subtree;
  // Gathered before the first message goes out, so views that a handler adds meanwhile are not in
  // this round.
  collectSubtree(root, subtree);
  for (const Ref<View>& v : subtree) {
    // A view an earlier message took out of the moved subtree had its own announcement when it left.
    if (!isWithin(v.get(), root)) continue;
    // Callers run this twice, before and after relinking the tree. Only the message sent before
    // names the window the view is going to.
    if (after)
      msg::didMoveToWindow(id(v));
    else
      msg::willMoveToWindow(id(v), id(to));
  }
}

void View::addSubview(const Ref<View>& view) {
  VITREO_ASSERT_MAIN_THREAD();
  if (!view || view.get() == this) return;
  Ref<View> keep = view;
  // Both windows are read before anything is relinked, because window() follows `superview_`.
  Window* from = keep->window();
  Window* to = window();
  announceWindowChange(keep.get(), from, to, false);
  // Done quietly so that a move between superviews is announced once, from the old window to the
  // new, rather than as leaving to no window and then entering.
  if (keep->superview_) keep->removeFromSuperviewQuietly();
  keep->superview_ = this;
  // `owned_` keeps the subview alive, while the layer list decides its place in subviews(). Both
  // must change together.
  owned_.push_back(keep);
  layer_->addSublayer(keep->layer_);
  announceWindowChange(keep.get(), from, to, true);
}

// Needs a superview, since `parent` is used without a test. It sends no messages: the callers
// announce the change before and after.
void View::removeFromSuperviewQuietly() {
  View* parent = std::exchange(superview_, nullptr);
  layer_->removeFromSuperlayer();
  auto& siblings = parent->owned_;
  auto it =
      std::find_if(siblings.begin(), siblings.end(), [&](const Ref<View>& v) { return v.get() == this; });
  if (it == siblings.end()) return;
  Ref<View> self = std::move(*it);  // released after the list is consistent
  siblings.erase(it);
}

void View::removeFromSuperview() {
  VITREO_ASSERT_MAIN_THREAD();
  if (!superview_) return;
  Ref<View> keep(this);  // the superview's layer held the last reference, perhaps
  // Must be read while the view is still linked, as window() would give null afterwards. A view in
  // no window has null on both sides, so nothing is announced.
  Window* from = window();
  announceWindowChange(this, from, nullptr, false);
  removeFromSuperviewQuietly();
  announceWindowChange(this, from, nullptr, true);
}

void View::layoutIfNeeded() {
  VITREO_ASSERT_MAIN_THREAD();
  Ref<View> keep(this);  // a replaced layoutSubviews may remove this view from its superview
  if (needsLayout_) {
    // Cleared before the message, so that a size change made to this view during its own layout
    // sets it again for the next call instead of being wiped out.
    needsLayout_ = false;
    msg::layoutSubviews(id(this));
  }
  // The subviews as layout left them, held, since laying out one may remove another.
  std::vector<Ref<View>> subs;
  for (View* sub : subviews()) subs.emplace_back(sub);
  // A subview that has since been removed or moved elsewhere is skipped. The rest are visited even
  // when this view needed no layout, so a deeper view that does need it is still reached.
  for (const Ref<View>& sub : subs)
    if (sub->superview_ == this) sub->layoutIfNeeded();
}

// ---- Windows and the screen
// ----------------------------------------------------------------------------------

void Window::makeKeyAndVisible() {
  VITREO_ASSERT_MAIN_THREAD();
  setHidden(false);
  auto& list = Screen::main()->windows_;
  // The list holds weak references, so the screen does not keep a window alive. Entries whose
  // window is gone are cleared out here.
  std::erase_if(list, [](const objc::Weak<Window>& w) { return w.expired(); });
  // A window already listed is only unhidden and keeps its place, which decides its order among
  // windows of the same level.
  for (const auto& w : list)
    if (w.refersTo(this)) return;
  list.push_back(objc::Weak<Window>(Ref<Window>(this)));
}

Ref<Screen> Screen::main() {
  static const Ref<Screen> screen = objc::make<Screen>();
  return screen;
}

// Leaves out hidden and destroyed windows, lowest level first. The sort is stable: A at level 0, B
// at level 1 and C at level 0 give A, C, B. The pointers are borrowed, so a caller that runs other
// code while using them should hold references.
std::vector<Window*> Screen::windows() const {
  std::vector<Window*> shown;
  for (const auto& w : windows_)
    if (Ref<Window> window = w.lock(); window && !window->isHidden()) shown.push_back(window.get());
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Window* a, const Window* b) { return a->windowLevel() < b->windowLevel(); });
  return shown;
}

// ---- View controllers
// ----------------------------------------------------------------------------------------

id ViewController::view() {
  VITREO_ASSERT_MAIN_THREAD();
  // The view is made on first request. `view_` is set before viewDidLoad goes out, so a handler
  // that asks for the view gets it at once instead of starting a second load.
  if (!view_) {
    id self(this);
    msg::loadView(self);
    // Covers a replaced loadView that set no view, so viewDidLoad still finds one.
    if (!view_) loadView();
    msg::viewDidLoad(self);
  }
  return view_;
}

// As on the platform, a controller's own view starts with the screen's bounds.
void ViewController::loadView() {
  view_ = objc::make<View>();
  view_->setFrame(Screen::main()->bounds());
}

// ---- Messages
// ------------------------------------------------------------------------------------------------

namespace {

using objc::as;

id viewInitWithFrame(id self, objc::SEL, CGRect frame) {
  as<View>(self)->setFrame(frame);
  // An init message must return the object for the caller to go on with.
  return self;
}
id layerOf(id self, objc::SEL) {
  return as<View>(self)->layer();
}
id superviewOf(id self, objc::SEL) {
  return id(as<View>(self)->superview());
}
id windowOf(id self, objc::SEL) {
  return id(as<View>(self)->window());
}
// The array is a snapshot: later changes to the tree do not show in it.
id subviewsOf(id self, objc::SEL) {
  std::vector<id> items;
  for (View* v : as<View>(self)->subviews()) items.emplace_back(v);
  return objc::make<fnd::Array>(std::move(items));
}
id mainScreen(id, objc::SEL) {
  return Screen::main();
}

}  // namespace

// Members whose signatures suit a message are registered directly. The functions above serve where
// a result has to be wrapped as an `id` or the receiver returned.
void registerViewClasses() {
  using objc::ClassBuilder;
  ClassBuilder<Layer>("CALayer", objc::NSObjectClass())
      .method<&Layer::zPosition>(msg::zPosition)
      .method<&Layer::setZPosition>(msg::setZPosition);

  // Kept in a variable because UIWindow below is built on it and so inherits its messages.
  ClassBuilder<View> view("UIView", objc::NSObjectClass());
  view.imp(msg::initWithFrame, &viewInitWithFrame)
      .method<&View::frame>(msg::frame)
      .method<&View::setFrame>(msg::setFrame)
      .method<&View::bounds>(msg::bounds)
      .imp(msg::layer, &layerOf)
      .imp(msg::superview, &superviewOf)
      .imp(msg::subviews, &subviewsOf)
      .imp(msg::window, &windowOf)
      .method<&View::addSubview>(msg::addSubview)
      .method<&View::removeFromSuperview>(msg::removeFromSuperview)
      .method<&View::alpha>(msg::alpha)
      .method<&View::setAlpha>(msg::setAlpha)
      .method<&View::backgroundColor>(msg::backgroundColor)
      .method<&View::setBackgroundColor>(msg::setBackgroundColor)
      .method<&View::isUserInteractionEnabled>(msg::isUserInteractionEnabled)
      .method<&View::setUserInteractionEnabled>(msg::setUserInteractionEnabled)
      .method<&View::isHidden>(msg::isHidden)
      .method<&View::setHidden>(msg::setHidden)
      .method<&View::autoresizingMask>(msg::autoresizingMask)
      .method<&View::setAutoresizingMask>(msg::setAutoresizingMask)
      .method<&View::setNeedsLayout>(msg::setNeedsLayout)
      .method<&View::layoutIfNeeded>(msg::layoutIfNeeded)
      .method<&View::layoutSubviews>(msg::layoutSubviews)
      .method<&View::willMoveToWindow>(msg::willMoveToWindow)
      .method<&View::didMoveToWindow>(msg::didMoveToWindow);

  ClassBuilder<Window>("UIWindow", view)
      .method<&Window::windowLevel>(msg::windowLevel)
      .method<&Window::setWindowLevel>(msg::setWindowLevel)
      .method<&Window::makeKeyAndVisible>(msg::makeKeyAndVisible);

  // mainScreen is registered on the class, so it is sent to UIScreen itself, while bounds and
  // scale go to the screen it returns.
  ClassBuilder<Screen>("UIScreen", objc::NSObjectClass())
      .classImp(msg::mainScreen, &mainScreen)
      .method<&Screen::bounds>(msg::bounds)
      .method<&Screen::scale>(msg::scale);

  // `view` is registered as the C++ method, so asking by message also triggers the first load.
  // loadView and viewDidLoad are messages so that a subclass's own versions are the ones run.
  ClassBuilder<ViewController>("UIViewController", objc::NSObjectClass())
      .method<&ViewController::view>(msg::view)
      .method<&ViewController::setView>(msg::setView)
      .method<&ViewController::isViewLoaded>(msg::isViewLoaded)
      .method<&ViewController::loadView>(msg::loadView)
      .method<&ViewController::viewDidLoad>(msg::viewDidLoad)
      .method<&ViewController::viewWillAppear>(msg::viewWillAppear)
      .method<&ViewController::viewDidAppear>(msg::viewDidAppear)
      .method<&ViewController::viewWillDisappear>(msg::viewWillDisappear)
      .method<&ViewController::viewDidDisappear>(msg::viewDidDisappear);
}

}  // namespace ui
