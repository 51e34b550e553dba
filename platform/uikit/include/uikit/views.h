// The C++ side of UIKit's view tree: layers, views, windows, the screen and view controllers.
//
// The layer tree is the one source of truth for stacking: a view's subviews are the views whose layers are
// its layer's sublayers, and siblings draw in order of z position and, at equal z position, in the order of
// adding. Window changes are announced to every view of the moved subtree, in this order:
// `willMoveToWindow:`, the change, then `didMoveToWindow`, each sent as a message so that replacements take
// effect. Layout is explicit: `setNeedsLayout` marks a view and `layoutIfNeeded` sends `layoutSubviews` to
// marked views. Everything here belongs to the app's main thread.
#pragma once

#include <vector>

#include "cg/CGGeometry.h"
#include "objc/object.h"

namespace ui {

using objc::id;
using objc::Ref;

class View;
class Window;

class Layer : public objc::Object {
 public:
  double zPosition() const { return zPosition_; }
  void setZPosition(double z) { zPosition_ = z; }
  Layer* superlayer() const { return superlayer_; }
  // The view this layer backs, or null for a plain layer.
  View* view() const { return view_; }
  const std::vector<Ref<Layer>>& sublayers() const { return sublayers_; }
  void addSublayer(const Ref<Layer>& layer);
  void removeFromSuperlayer();
  // Sublayers back to front: by z position, then in the order of adding.
  std::vector<Layer*> drawingOrder() const;

 private:
  friend class View;
  double zPosition_ = 0;
  Layer* superlayer_ = nullptr;
  View* view_ = nullptr;
  std::vector<Ref<Layer>> sublayers_;
};

// Autoresizing mask bits, as the platform numbers them.
enum AutoresizingMask : uint64_t {
  kFlexibleLeftMargin = 1,
  kFlexibleWidth = 2,
  kFlexibleRightMargin = 4,
  kFlexibleTopMargin = 8,
  kFlexibleHeight = 16,
  kFlexibleBottomMargin = 32,
};

class View : public objc::Object {
 public:
  View();
  ~View() override;

  CGRect frame() const { return frame_; }
  void setFrame(CGRect frame);
  CGRect bounds() const { return CGRect{{0, 0}, frame_.size}; }
  Ref<Layer> layer() const { return layer_; }
  View* superview() const { return superview_; }
  // Subviews back to front.
  std::vector<View*> subviews() const;
  Window* window() const;

  void addSubview(const Ref<View>& view);
  void removeFromSuperview();

  double alpha() const { return alpha_; }
  void setAlpha(double alpha) { alpha_ = alpha; }
  id backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const id& colour) { backgroundColor_ = colour; }
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  uint64_t autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(uint64_t mask) { autoresizingMask_ = mask; }

  void setNeedsLayout() { needsLayout_ = true; }
  // Lays out this view if marked, then its subviews, top-down.
  void layoutIfNeeded();

  // Default implementations of the overridable messages.
  void initWithFrame(CGRect frame) { setFrame(frame); }
  void layoutSubviews() {}
  void didMoveToWindow() {}
  void willMoveToWindow(const id&) {}

 protected:
  // Where this view's subtree now lives; Window overrides it to answer itself.
  virtual Window* ownWindow() const { return nullptr; }

 private:
  void resizeSubviews(CGSize oldSize);
  void removeFromSuperviewQuietly();
  static void announceWindowChange(View* root, Window* from, Window* to, bool after);

  CGRect frame_{};
  Ref<Layer> layer_;
  View* superview_ = nullptr;
  std::vector<Ref<View>> owned_;  // the superview keeps its subviews alive; their order lives in the layers
  double alpha_ = 1.0;
  id backgroundColor_;
  bool userInteractionEnabled_ = true;
  bool hidden_ = false;
  bool needsLayout_ = true;
  uint64_t autoresizingMask_ = 0;
};

class Window : public View {
 public:
  double windowLevel() const { return level_; }
  void setWindowLevel(double level) { level_ = level; }
  void makeKeyAndVisible();

 protected:
  Window* ownWindow() const override { return const_cast<Window*>(this); }

 private:
  double level_ = 0;
};

// The device's screen: its size in points and its scale, and the windows shown on it.
class Screen : public objc::Object {
 public:
  static Ref<Screen> main();
  CGRect bounds() const { return bounds_; }
  double scale() const { return scale_; }
  void configure(CGSize points, double scale) {
    bounds_ = CGRect{{0, 0}, points};
    scale_ = scale;
  }
  // Visible windows, in window-level order (back to front; equal levels in the order shown).
  std::vector<Window*> windows() const;

 private:
  friend class Window;
  CGRect bounds_ = CGRect{{0, 0}, {375, 812}};
  double scale_ = 3.0;
  std::vector<objc::Weak<Window>> windows_;
};

class ViewController : public objc::Object {
 public:
  bool isViewLoaded() const { return view_ != nullptr; }
  // The view, loaded on first use: `loadView`, then `viewDidLoad`, both sent as messages.
  id view();
  void setView(const id& view) { view_ = objc::cast<View>(view); }
  void loadView();
  void viewDidLoad() {}
  void viewWillAppear(bool) {}
  void viewDidAppear(bool) {}
  void viewWillDisappear(bool) {}
  void viewDidDisappear(bool) {}

 private:
  Ref<View> view_;
};

}  // namespace ui
