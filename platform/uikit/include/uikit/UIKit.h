// UIKit as deliverables see it: class names and the messages they answer.
//
// Views, windows and view controllers belong to the app's main thread. A message to nil does nothing.
#pragma once

#include "cg/CGGeometry.h"
#include "foundation/Foundation.h"

inline constexpr objc::ClassNamed<"UIView"> UIView;
inline constexpr objc::ClassNamed<"UIWindow"> UIWindow;
inline constexpr objc::ClassNamed<"UIViewController"> UIViewController;
inline constexpr objc::ClassNamed<"UIScreen"> UIScreen;
inline constexpr objc::ClassNamed<"CALayer"> CALayer;

namespace msg {
using objc::id;
using objc::Message;

// Views
inline constexpr Message<"initWithFrame:", id(CGRect)> initWithFrame;
inline constexpr Message<"frame", CGRect()> frame;
inline constexpr Message<"setFrame:", void(CGRect)> setFrame;
inline constexpr Message<"bounds", CGRect()> bounds;
inline constexpr Message<"layer", id()> layer;
inline constexpr Message<"superview", id()> superview;
inline constexpr Message<"subviews", id()> subviews;
inline constexpr Message<"window", id()> window;
inline constexpr Message<"addSubview:", void(id)> addSubview;
inline constexpr Message<"removeFromSuperview", void()> removeFromSuperview;
inline constexpr Message<"alpha", double()> alpha;
inline constexpr Message<"setAlpha:", void(double)> setAlpha;
inline constexpr Message<"backgroundColor", id()> backgroundColor;
inline constexpr Message<"setBackgroundColor:", void(id)> setBackgroundColor;
inline constexpr Message<"isUserInteractionEnabled", bool()> isUserInteractionEnabled;
inline constexpr Message<"setUserInteractionEnabled:", void(bool)> setUserInteractionEnabled;
inline constexpr Message<"isHidden", bool()> isHidden;
inline constexpr Message<"setHidden:", void(bool)> setHidden;
inline constexpr Message<"autoresizingMask", uint64_t()> autoresizingMask;
inline constexpr Message<"setAutoresizingMask:", void(uint64_t)> setAutoresizingMask;
inline constexpr Message<"setNeedsLayout", void()> setNeedsLayout;
inline constexpr Message<"layoutIfNeeded", void()> layoutIfNeeded;
inline constexpr Message<"layoutSubviews", void()> layoutSubviews;
inline constexpr Message<"willMoveToWindow:", void(id)> willMoveToWindow;
inline constexpr Message<"didMoveToWindow", void()> didMoveToWindow;

// Layers
inline constexpr Message<"zPosition", double()> zPosition;
inline constexpr Message<"setZPosition:", void(double)> setZPosition;

// Windows
inline constexpr Message<"windowLevel", double()> windowLevel;
inline constexpr Message<"setWindowLevel:", void(double)> setWindowLevel;
inline constexpr Message<"makeKeyAndVisible", void()> makeKeyAndVisible;

// Screen
inline constexpr Message<"mainScreen", id()> mainScreen;
inline constexpr Message<"scale", double()> scale;

// View controllers
inline constexpr Message<"view", id()> view;
inline constexpr Message<"setView:", void(id)> setView;
inline constexpr Message<"isViewLoaded", bool()> isViewLoaded;
inline constexpr Message<"loadView", void()> loadView;
inline constexpr Message<"viewDidLoad", void()> viewDidLoad;
inline constexpr Message<"viewWillAppear:", void(bool)> viewWillAppear;
inline constexpr Message<"viewDidAppear:", void(bool)> viewDidAppear;
inline constexpr Message<"viewWillDisappear:", void(bool)> viewWillDisappear;
inline constexpr Message<"viewDidDisappear:", void(bool)> viewDidDisappear;
}  // namespace msg
