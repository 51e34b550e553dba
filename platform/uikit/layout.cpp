// Layout anchors and edge constraints, solved when a superview lays out its subviews.
#include "uikit/layout.h"

#include <algorithm>
#include <optional>

#include "dispatch/dispatch.h"
#include "foundation/objects.h"
#include "objc/define.h"
#include "objc/runtime.h"
#include "uikit/UIKit.h"

namespace ui {
namespace {

// Each view keeps the active constraints that involve it, as an associated array.
const char kConstraintsKey = 0;

// Without `create`, a view that has no constraints yet answers null and gets no list attached. The
// list holds strong references, so an active constraint lives on even if the app drops it.
Ref<fnd::MutableArray> listOf(const View& view, bool create) {
  id self(const_cast<View*>(&view));
  auto list = objc::cast<fnd::MutableArray>(objc::objc_getAssociatedObject(self, &kConstraintsKey));
  if (!list && create) {
    list = objc::make<fnd::MutableArray>();
    // The key is the address of kConstraintsKey, not its value.
    objc::objc_setAssociatedObject(self, &kConstraintsKey, list, objc::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
  }
  return list;
}

// A view's constraints are solved by its superview's layout, so that is the view to mark. A view
// without a superview has nothing to mark.
void markSuperview(const Ref<View>& view) {
  if (View* parent = view ? view->superview() : nullptr) parent->setNeedsLayout();
}

// The topmost ancestor of `view`, and where `view`'s own origin lies in that ancestor's coordinates.
const View* rootOf(const View& view, CGPoint& origin) {
  // The loop stops before adding the root's own origin, so the result is relative to the root. A
  // view at (10, 20) inside one at (5, 5) inside the root gives (15, 25).
  origin = {};
  const View* v = &view;
  for (; v->superview(); v = v->superview()) {
    origin.x += v->frame().origin.x;
    origin.y += v->frame().origin.y;
  }
  return v;
}

// Where `edge` of `view` lies in the coordinates of `space` (whose bounds start at its origin); nothing when
// the two views are in different trees.
std::optional<double> edgeIn(const View& view, LayoutEdge edge, const View& space) {
  CGPoint viewOrigin, spaceOrigin;
  if (rootOf(view, viewOrigin) != rootOf(space, spaceOrigin)) return std::nullopt;
  // Both origins are in the root's coordinates, so their difference is the position within
  // `space`: (15, 25) less (5, 5) puts the view at (10, 20).
  CGRect rect{{viewOrigin.x - spaceOrigin.x, viewOrigin.y - spaceOrigin.y}, view.frame().size};
  switch (edge) {
    case LayoutEdge::Top:
      return rect.origin.y;
    case LayoutEdge::Bottom:
      return rect.origin.y + rect.size.height;
    case LayoutEdge::Leading:
      return rect.origin.x;
    case LayoutEdge::Trailing:
      return rect.origin.x + rect.size.width;
  }
  return std::nullopt;
}

void solve(View& view, View& superview) {
  // One slot for each LayoutEdge, indexed by its number; an empty slot means the edge is free.
  // When several constraints set the same edge, the last in the list, which is the one activated
  // latest, wins.
  std::optional<double> edges[4];
  for (const auto& constraint : constraintsOf(view)) {
    Ref<View> first = constraint->first()->view(), second = constraint->second()->view();
    // A constraint that has lost a view, or that ties a view to itself, says nothing about this
    // view's place.
    if (!first || !second || first == second) continue;
    const LayoutAnchor* mine;
    const LayoutAnchor* other;
    double offset;
    if (first.get() == &view) {
      mine = constraint->first().get(), other = constraint->second().get(), offset = constraint->constant();
    } else {
      // A constraint reads first = second + constant, so seen from the second view the constant
      // changes sign. With a.top = b.bottom + 8 and a.top at 100, b.bottom comes out at 92.
      mine = constraint->second().get(), other = constraint->first().get(), offset = -constraint->constant();
    }
    Ref<View> otherView = other->view();
    auto at = edgeIn(*otherView, other->edge(), superview);
    if (at) edges[static_cast<int>(mine->edge())] = *at + offset;
  }
  // Two edges fix both position and length, with crossed edges giving length 0; one edge moves the
  // view and keeps its length. Start 16 and end 359 give length 343; end 300 alone with length 40
  // gives origin 260.
  auto axis = [](double& origin, double& length, std::optional<double> start, std::optional<double> end) {
    if (start && end) {
      origin = *start;
      length = std::max(0.0, *end - *start);
    } else if (start) {
      origin = *start;
    } else if (end) {
      origin = *end - length;
    }
  };
  // Starting from the current frame keeps whatever the constraints leave open.
  CGRect frame = view.frame();
  axis(frame.origin.y, frame.size.height, edges[static_cast<int>(LayoutEdge::Top)],
       edges[static_cast<int>(LayoutEdge::Bottom)]);
  axis(frame.origin.x, frame.size.width, edges[static_cast<int>(LayoutEdge::Leading)],
       edges[static_cast<int>(LayoutEdge::Trailing)]);
  // Sent as a message so that a replaced setFrame: takes effect, and skipped when nothing changed,
  // so a second pass over settled views sends nothing.
  if (frame != view.frame()) msg::setFrame(id(&view), frame);
}

}  // namespace

void LayoutConstraint::setActive(bool active) {
  VITREO_ASSERT_MAIN_THREAD();
  // Keeps a constraint from being listed twice when it is activated again.
  if (active == active_) return;
  Ref<View> views[2] = {first_ ? first_->view() : nullptr, second_ ? second_->view() : nullptr};
  // Activation needs both views and otherwise leaves the constraint inactive. Deactivation goes on
  // with whichever view is left.
  if (active && (!views[0] || !views[1])) return;
  active_ = active;
  // The lists may hold the last references to this constraint, so erasing it from them could
  // destroy it in the middle of the loop.
  Ref<LayoutConstraint> self(this);
  for (int i = 0; i < 2; ++i) {
    // When both anchors belong to one view, that view's list gets a single entry.
    if (!views[i] || (i == 1 && views[1] == views[0])) continue;
    auto list = listOf(*views[i], active);
    if (active) {
      list->items().push_back(self);
    } else if (list) {
      std::erase_if(list->items(), [&](const id& c) { return c.get() == this; });
    }
    // Frames stay as they are until the superview is next laid out; deactivating does not bring
    // back an earlier frame.
    markSuperview(views[i]);
  }
}

// Returns a separate vector of strong references, so a caller can walk it while the view's own
// list changes.
std::vector<Ref<LayoutConstraint>> constraintsOf(const View& view) {
  std::vector<Ref<LayoutConstraint>> found;
  if (auto list = listOf(view, false))
    for (const id& c : list->items())
      if (auto constraint = objc::cast<LayoutConstraint>(c)) found.push_back(constraint);
  return found;
}

void applyConstraints(View& superview) {
  VITREO_ASSERT_MAIN_THREAD();
  // Two passes, so that a subview pinned to a sibling sees the sibling's solved frame.
  // The subviews are held, since a replaced setFrame: may change the tree.
  for (int pass = 0; pass < 2; ++pass) {
    // Collected anew in each pass, so a subview added during the first is solved in the second.
    // The superview check below skips one that an earlier setFrame: took out.
    std::vector<Ref<View>> subs;
    for (View* sub : superview.subviews()) subs.emplace_back(sub);
    for (const Ref<View>& sub : subs)
      if (sub->superview() == &superview && !sub->translatesAutoresizingMaskIntoConstraints())
        solve(*sub, superview);
  }
}

// A class with its own layoutSubviews must call this one, or its subviews' constraints are not
// solved; the navigation bar calls it before its own work.
void View::layoutSubviews() {
  applyConstraints(*this);
}

namespace {

using objc::as;

// Makes a new anchor on each call. Solving goes by an anchor's view and edge, so two anchors for
// the same edge are interchangeable.
id anchor(const id& view, LayoutEdge edge) {
  return objc::make<LayoutAnchor>(objc::cast<View>(view), edge);
}
id topAnchor(id self, objc::SEL) {
  return anchor(self, LayoutEdge::Top);
}
id leadingAnchor(id self, objc::SEL) {
  return anchor(self, LayoutEdge::Leading);
}
id trailingAnchor(id self, objc::SEL) {
  return anchor(self, LayoutEdge::Trailing);
}
id bottomAnchor(id self, objc::SEL) {
  return anchor(self, LayoutEdge::Bottom);
}

id constraintEqualToAnchorConstant(id self, objc::SEL, id other, double constant) {
  Ref<LayoutAnchor> first(as<LayoutAnchor>(self));
  auto second = objc::cast<LayoutAnchor>(other);
  // Answers nil when `other` is not an anchor or when a vertical edge would be tied to a
  // horizontal one. The constraint itself affects layout once setActive has put it in the views'
  // lists.
  if (!second || first->isVertical() != second->isVertical()) return nullptr;
  return objc::make<LayoutConstraint>(first, second, constant);
}
id constraintEqualToAnchor(id self, objc::SEL sel, id other) {
  return constraintEqualToAnchorConstant(self, sel, other, 0);
}

void setEveryActive(const id& constraints, bool active) {
  auto list = objc::cast<fnd::Array>(constraints);
  if (!list) return;
  // A copy, so the loop keeps its own references to the items while constraints change state.
  // Items that are not constraints are passed over.
  std::vector<id> items = list->items();
  for (const id& item : items)
    if (auto constraint = objc::cast<LayoutConstraint>(item)) constraint->setActive(active);
}
void activateConstraints(id, objc::SEL, id constraints) {
  setEveryActive(constraints, true);
}
void deactivateConstraints(id, objc::SEL, id constraints) {
  setEveryActive(constraints, false);
}

}  // namespace

void registerLayoutClasses() {
  using objc::ClassBuilder;
  ClassBuilder<View>("UIView", objc::NSObjectClass())
      .method<&View::translatesAutoresizingMaskIntoConstraints>(
          msg::translatesAutoresizingMaskIntoConstraints)
      .method<&View::setTranslatesAutoresizingMaskIntoConstraints>(
          msg::setTranslatesAutoresizingMaskIntoConstraints)
      .method<&View::tintColor>(msg::tintColor)
      .method<&View::setTintColor>(msg::setTintColor)
      .imp(msg::topAnchor, &topAnchor)
      .imp(msg::leadingAnchor, &leadingAnchor)
      .imp(msg::trailingAnchor, &trailingAnchor)
      .imp(msg::bottomAnchor, &bottomAnchor);
  ClassBuilder<LayoutAnchor>("NSLayoutAnchor", objc::NSObjectClass())
      .imp(msg::constraintEqualToAnchor, &constraintEqualToAnchor)
      .imp(msg::constraintEqualToAnchor_constant, &constraintEqualToAnchorConstant);
  ClassBuilder<LayoutConstraint>("NSLayoutConstraint", objc::NSObjectClass())
      .classImp(msg::activateConstraints, &activateConstraints)
      .classImp(msg::deactivateConstraints, &deactivateConstraints)
      .method<&LayoutConstraint::isActive>(msg::isActive)
      .method<&LayoutConstraint::setActive>(msg::setActive)
      .method<&LayoutConstraint::constant>(msg::constant);
}

}  // namespace ui
