// UIKit as deliverables see it: class names and the messages they answer.
//
// Views, windows and view controllers belong to the app's main thread. A message to nil does nothing.
#pragma once

#include "cg/CGGeometry.h"
#include "foundation/Foundation.h"

#include <functional>

inline constexpr objc::ClassNamed<"UIView"> UIView;
inline constexpr objc::ClassNamed<"UIWindow"> UIWindow;
inline constexpr objc::ClassNamed<"UIViewController"> UIViewController;
inline constexpr objc::ClassNamed<"UIScreen"> UIScreen;
inline constexpr objc::ClassNamed<"CALayer"> CALayer;
inline constexpr objc::ClassNamed<"UIColor"> UIColor;
inline constexpr objc::ClassNamed<"UIImage"> UIImage;
inline constexpr objc::ClassNamed<"UIImageView"> UIImageView;
inline constexpr objc::ClassNamed<"UIBlurEffect"> UIBlurEffect;
inline constexpr objc::ClassNamed<"UIVisualEffectView"> UIVisualEffectView;

// A block for animations and completions.
using UIViewAnimations = std::function<void()>;
using UIViewAnimationCompletion = std::function<void(bool finished)>;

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

inline constexpr Message<"clipsToBounds", bool()> clipsToBounds;
inline constexpr Message<"setClipsToBounds:", void(bool)> setClipsToBounds;
// Animations (class messages of UIView): the closure runs at once; the completion runs later on the main
// queue.
inline constexpr Message<"animateWithDuration:animations:", void(double, UIViewAnimations)>
    animateWithDuration_animations;
inline constexpr Message<"animateWithDuration:delay:options:animations:completion:",
                         void(double, double, uint64_t, UIViewAnimations, UIViewAnimationCompletion)>
    animateWithDuration_delay_options_animations_completion;

// Layers
inline constexpr Message<"zPosition", double()> zPosition;
inline constexpr Message<"setZPosition:", void(double)> setZPosition;
inline constexpr Message<"opacity", double()> opacity;
inline constexpr Message<"setOpacity:", void(double)> setOpacity;
// Draws the layer tree into a bitmap context (a CGContextRef).
inline constexpr Message<"renderInContext:", void(const void*)> renderInContext;

// Colours
inline constexpr Message<"colorWithRed:green:blue:alpha:", id(double, double, double, double)>
    colorWithRed_green_blue_alpha;
inline constexpr Message<"colorWithWhite:alpha:", id(double, double)> colorWithWhite_alpha;
inline constexpr Message<"whiteColor", id()> whiteColor;
inline constexpr Message<"blackColor", id()> blackColor;
inline constexpr Message<"clearColor", id()> clearColor;
// The colour of hexadecimal colour text ("FFBB00", "#FFBB00", "#FB0", "FFBB0080"), or nil for anything else.
inline constexpr Message<"colorFromHexString:", id(id)> colorFromHexString;

// Images
inline constexpr Message<"imageWithCGImage:", id(const void*)> imageWithCGImage;
inline constexpr Message<"imageWithCGImage:scale:orientation:", id(const void*, double, int64_t)>
    imageWithCGImage_scale_orientation;
// A decoded PNG or JPEG at scale 1; nil for no data, unknown formats and truncated or corrupt data.
inline constexpr Message<"imageWithData:", id(id)> imageWithData;
// The picture in a file given by its device path; nil when it is missing or unreadable.
inline constexpr Message<"imageWithContentsOfFile:", id(id)> imageWithContentsOfFile;
// The icon picture of an installed application, from its bundle's "AppIcon60x60@2x.png" (format 0: the home
// screen's size); nil for an application without one.
inline constexpr Message<"_applicationIconImageForBundleIdentifier:format:scale:", id(id, int32_t, double)>
    _applicationIconImageForBundleIdentifier_format_scale;
inline constexpr Message<"size", CGSize()> size;
inline constexpr Message<"CGImage", const void*()> CGImage;

// Image views and effect views
inline constexpr Message<"initWithImage:", id(id)> initWithImage;
inline constexpr Message<"image", id()> image;
inline constexpr Message<"setImage:", void(id)> setImage;
inline constexpr Message<"contentMode", int64_t()> contentMode;
inline constexpr Message<"setContentMode:", void(int64_t)> setContentMode;
inline constexpr Message<"effectWithStyle:", id(int64_t)> effectWithStyle;
inline constexpr Message<"initWithEffect:", id(id)> initWithEffect;
inline constexpr Message<"effect", id()> effect;
inline constexpr Message<"style", int64_t()> style;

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
