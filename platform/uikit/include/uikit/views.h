// The C++ side of UIKit's view tree: layers, views, windows, the screen and view controllers.
//
// The layer tree is the one source of truth: a view keeps its frame, opacity, background colour, visibility
// and picture in its layer, and its subviews are the views whose layers are its layer's sublayers. Siblings
// draw in order of z position and, at equal z position, in the order of adding; plain layers take part like
// any other. A superview owns its subviews; a layer owns its sublayers.
//
// Window changes are announced to every view of the moved subtree, in this order: `willMoveToWindow:`, the
// change, then `didMoveToWindow`, each sent as a message so that replacements take effect. Layout is
// explicit: `setNeedsLayout` marks a view and `layoutIfNeeded` sends `layoutSubviews` to marked views,
// top-down; a frame whose size changes resizes the subviews as their autoresizing masks say and marks the
// view.
//
// Walks: every walk that sends messages (window changes, layout) goes the same way: a view, then its subviews
// back to front, each with its whole subtree. Replacements may change the tree as it is walked, so a walk
// holds strong references to what it has yet to visit, and a view that a message took out of the walked
// subtree is not sent anything more by that walk (it had its own announcement when it left). A view or layer
// that dies leaves its subviews and sublayers with no superview or superlayer.
//
// Everything here belongs to the app's main thread; the entry points (tree changes, frames, opacity,
// layout, loading a controller's view) check it in debug and sanitizer builds (VITREO_ASSERT_MAIN_THREAD).
// Handles to views may still be dropped on any thread: a view whose last reference goes elsewhere is
// destroyed on the main queue.
#pragma once

#include <mutex>
#include <span>
#include <vector>

#include "cg/CGGeometry.h"
#include "cg/bitmap.h"
#include "objc/object.h"

namespace ui {

using objc::id;
using objc::Ref;

class View;
class Window;

// How a layer's picture fills its bounds (the platform's content modes 0, 1 and 2).
enum class ContentMode : int64_t { ScaleToFill = 0, ScaleAspectFit = 1, ScaleAspectFill = 2 };

// Blur styles of effect views, as the platform numbers them.
enum class BlurStyle : int64_t { ExtraLight = 0, Light = 1, Dark = 2 };

class Layer : public objc::Object {
 public:
  ~Layer() override;
  CGRect frame() const { return frame_; }
  void setFrame(CGRect frame) { frame_ = frame; }
  CGRect bounds() const { return CGRect{{0, 0}, frame_.size}; }
  double zPosition() const { return zPosition_; }
  void setZPosition(double z) { zPosition_ = z; }
  // The opacity set (animations show other values on the way; see uikit/animation.h).
  double opacity() const { return opacity_; }
  void setOpacity(double opacity);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  // A UIColor, or nil for none.
  id backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const id& colour) { backgroundColor_ = colour; }
  // The picture the layer shows, and how it fills the bounds.
  Ref<cg::Image> contents() const { return contents_; }
  void setContents(const Ref<cg::Image>& image) { contents_ = image; }
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode) { contentMode_ = mode; }
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool masks) { masksToBounds_ = masks; }
  // A backdrop that blurs what lies behind the layer (effect views), or none.
  bool hasBackdrop() const { return hasBackdrop_; }
  BlurStyle backdropStyle() const { return backdropStyle_; }
  void setBackdrop(bool present, BlurStyle style) {
    hasBackdrop_ = present;
    backdropStyle_ = style;
  }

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
  CGRect frame_{};
  double zPosition_ = 0;
  double opacity_ = 1;
  bool hidden_ = false;
  bool masksToBounds_ = false;
  bool hasBackdrop_ = false;
  BlurStyle backdropStyle_ = BlurStyle::Light;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
  id backgroundColor_;
  Ref<cg::Image> contents_;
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

  CGRect frame() const { return layer_->frame(); }
  void setFrame(CGRect frame);
  CGRect bounds() const { return layer_->bounds(); }
  Ref<Layer> layer() const { return layer_; }
  View* superview() const { return superview_; }
  // Subviews back to front.
  std::vector<View*> subviews() const;
  Window* window() const;

  void addSubview(const Ref<View>& view);
  void removeFromSuperview();

  double alpha() const { return layer_->opacity(); }
  void setAlpha(double alpha) { layer_->setOpacity(alpha); }
  id backgroundColor() const { return layer_->backgroundColor(); }
  void setBackgroundColor(const id& colour);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  bool isHidden() const { return layer_->isHidden(); }
  void setHidden(bool hidden) { layer_->setHidden(hidden); }
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }
  uint64_t autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(uint64_t mask) { autoresizingMask_ = mask; }

  void setNeedsLayout() { needsLayout_ = true; }
  void layoutIfNeeded();

  // Whether the frame is left to the autoresizing mask (true, the default) or to layout constraints (false,
  // see uikit/layout.h).
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesMask_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool translates) {
    translatesMask_ = translates;
    if (superview_) superview_->setNeedsLayout();
  }
  // The tint colour set on this view, else the nearest superview's; nil when none is set.
  id tintColor() const {
    for (const View* v = this; v; v = v->superview_)
      if (v->tintColor_) return v->tintColor_;
    return nullptr;
  }
  void setTintColor(const id& colour) { tintColor_ = colour; }

  // Default implementations of the overridable messages. The default layout gives the subviews that follow
  // layout constraints the frames their constraints solve to (uikit/layout.h).
  void layoutSubviews();
  void didMoveToWindow() {}
  void willMoveToWindow(const id&) {}
  // Hit-testing and touches (uikit/touch.h): the view at `point` (in this view's coordinates) among this
  // one and its subviews; whether the point lies in the bounds; and the touches, passed to the superview.
  id hitTest(CGPoint point, const id& event);
  bool pointInside(CGPoint point, const id& event) const;
  void touchesBegan(const id& touches, const id& event);
  void touchesMoved(const id& touches, const id& event);
  void touchesEnded(const id& touches, const id& event);
  void touchesCancelled(const id& touches, const id& event);
  // Whether a touch that began here keeps its drags, rather than the scroll view it lies in taking them.
  virtual bool keepsDrags() const { return false; }

 protected:
  // Where this view's subtree lives when it has no superview; a window answers itself.
  virtual Window* ownWindow() const { return nullptr; }
  // A view's destruction edits the tree (its subviews lose their superview and leave its layer), which
  // belongs to the main thread: a last release on another thread (a block on the global queue that held the
  // view) destroys it on the main queue instead, in order with the main thread's other work.
  void destroy() const override;

 private:
  void resizeSubviews(CGSize oldSize);
  void removeFromSuperviewQuietly();
  static void announceWindowChange(View* root, Window* from, Window* to, bool after);

  Ref<Layer> layer_;
  View* superview_ = nullptr;
  std::vector<Ref<View>> owned_;  // the superview keeps its subviews alive; their order lives in the layers
  bool userInteractionEnabled_ = true;
  bool needsLayout_ = true;
  bool translatesMask_ = true;
  uint64_t autoresizingMask_ = 0;
  id tintColor_;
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

// UIImage: an immutable picture with a scale; its size in points is its pixel size divided by the scale.
//
// A picture made from JPEG bytes keeps them and decodes its full pixels on first use (thread-safe), keeping
// only the channel sums of a 1/8-scale decode until then: averaging its colour needs no more than that, since
// each pixel of the reduced decode is the mean of an 8 × 8 block.
class Image : public objc::Object {
 public:
  Image() = default;
  Image(Ref<cg::Image> pixels, double scale) : pixels_(std::move(pixels)), scale_(scale > 0 ? scale : 1) {
    std::call_once(decoded_, [] {});
  }
  // `data`, an immutable data object, holds `jpeg`: it is kept rather than a copy of the bytes.
  Image(id data, std::span<const uint8_t> jpeg, cg::ChannelSums previewSums, double scale)
      : data_(std::move(data)), jpeg_(jpeg), previewSums_(previewSums), scale_(scale > 0 ? scale : 1) {}
  const Ref<cg::Image>& pixels() const;
  // The sums to average when the picture came from JPEG bytes: its reduced decode's.
  const std::optional<cg::ChannelSums>& previewSums() const { return previewSums_; }
  double scale() const { return scale_; }
  CGSize size() const {
    const Ref<cg::Image>& p = pixels();
    return p ? CGSize{p->width() / scale_, p->height() / scale_} : CGSize{};
  }

 private:
  id data_;
  std::span<const uint8_t> jpeg_;
  std::optional<cg::ChannelSums> previewSums_;
  mutable std::once_flag decoded_;
  mutable Ref<cg::Image> pixels_;
  double scale_ = 1;
};

// UIColor: straight components in 0...1.
class Color : public objc::Object {
 public:
  Color() = default;
  explicit Color(cg::RGBA rgba) : rgba_(rgba) {}
  const cg::RGBA& rgba() const { return rgba_; }
  bool isEqual(const Object& other) const override;

 private:
  cg::RGBA rgba_;
};

class ImageView : public View {
 public:
  // Touches pass through a picture to the view it lies in, as on the platform.
  ImageView() { setUserInteractionEnabled(false); }
  Ref<Image> image() const { return image_; }
  void setImage(const Ref<Image>& image);
  int64_t contentMode() const { return static_cast<int64_t>(layer()->contentMode()); }
  void setContentMode(int64_t mode) { layer()->setContentMode(static_cast<ContentMode>(mode)); }

 private:
  Ref<Image> image_;
};

class BlurEffect : public objc::Object {
 public:
  BlurStyle style() const { return style_; }
  void setStyle(BlurStyle style) { style_ = style; }

 private:
  BlurStyle style_ = BlurStyle::Light;
};

// A view that blurs what lies behind it in its effect's style.
class VisualEffectView : public View {
 public:
  Ref<BlurEffect> effect() const { return effect_; }
  void setEffect(const Ref<BlurEffect>& effect);

 private:
  Ref<BlurEffect> effect_;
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
  // The container this controller is shown in (a navigation controller), or null.
  Ref<ViewController> parentViewController() const { return parent_.lock(); }
  void setParentViewController(const Ref<ViewController>& parent) { parent_ = parent; }
  // The title, and the navigation item that carries it (made on first use; uikit/navigation.h).
  id title() const { return title_; }
  id navigationItem();
  void setTitle(const id& title);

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
  objc::Weak<ViewController> parent_;  // the container owns its children, not the other way round
  id title_;
  id navigationItem_;
};

}  // namespace ui
