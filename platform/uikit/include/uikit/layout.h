// Layout anchors and equality constraints between the edges of views.
//
// An anchor names one edge of a view (top, leading, trailing, bottom). `constraintEqualToAnchor:` makes a
// constraint "first edge = second edge + constant" between two anchors of the same axis (vertical: top and
// bottom; horizontal: leading and trailing); anchors of different axes make no constraint (nil). A constraint
// holds once activated: each of its two views keeps it, and it refers to the views weakly, so it ends with
// either of them.
//
// Solving: when a view lays out (its default `layoutSubviews`), each subview whose frame is left to
// constraints (translatesAutoresizingMaskIntoConstraints off) gets the frame its active constraints give it,
// with the other view's edge measured in the superview's coordinates (the superview's own edges are those of
// its bounds). Per axis, two edges fix position and length; one edge fixes the position and keeps the
// length; a length never goes below zero. A constraint whose other view shares no ancestor with the subview
// is ignored. Activating or deactivating marks the views' superviews for layout, so the frames follow at the
// next `layoutIfNeeded`; a superview whose size changes is marked by its frame change.
//
// Main thread only, like the views, and checked the same way.
#pragma once

#include "objc/object.h"
#include "uikit/views.h"

namespace ui {

enum class LayoutEdge { Top, Leading, Trailing, Bottom };

class LayoutAnchor : public objc::Object {
 public:
  LayoutAnchor() = default;
  LayoutAnchor(const Ref<View>& view, LayoutEdge edge) : view_(view), edge_(edge) {}
  Ref<View> view() const { return view_.lock(); }
  LayoutEdge edge() const { return edge_; }
  bool isVertical() const { return edge_ == LayoutEdge::Top || edge_ == LayoutEdge::Bottom; }

 private:
  objc::Weak<View> view_;
  LayoutEdge edge_ = LayoutEdge::Top;
};

class LayoutConstraint : public objc::Object {
 public:
  LayoutConstraint() = default;
  LayoutConstraint(const Ref<LayoutAnchor>& first, const Ref<LayoutAnchor>& second, double constant)
      : first_(first), second_(second), constant_(constant) {}
  const Ref<LayoutAnchor>& first() const { return first_; }
  const Ref<LayoutAnchor>& second() const { return second_; }
  double constant() const { return constant_; }
  bool isActive() const { return active_; }
  void setActive(bool active);

 private:
  Ref<LayoutAnchor> first_, second_;
  double constant_ = 0;
  bool active_ = false;
};

// The active constraints that involve `view`.
std::vector<Ref<LayoutConstraint>> constraintsOf(const View& view);

// Gives the subviews of `superview` that follow constraints their solved frames (what the default
// `layoutSubviews` does).
void applyConstraints(View& superview);

}  // namespace ui
