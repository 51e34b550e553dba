// UIKit as the tweak and the preference bundle see it: class names and the messages they answer.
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
inline constexpr objc::ClassNamed<"UILabel"> UILabel;
inline constexpr objc::ClassNamed<"UIFont"> UIFont;
inline constexpr objc::ClassNamed<"UINavigationController"> UINavigationController;
inline constexpr objc::ClassNamed<"UINavigationBar"> UINavigationBar;
inline constexpr objc::ClassNamed<"UINavigationItem"> UINavigationItem;
inline constexpr objc::ClassNamed<"UIBarButtonItem"> UIBarButtonItem;
inline constexpr objc::ClassNamed<"UIScrollView"> UIScrollView;
inline constexpr objc::ClassNamed<"UITableView"> UITableView;
inline constexpr objc::ClassNamed<"UITableViewCell"> UITableViewCell;
inline constexpr objc::ClassNamed<"NSIndexPath"> NSIndexPath;
inline constexpr objc::ClassNamed<"UITouch"> UITouch;
inline constexpr objc::ClassNamed<"UIControl"> UIControl;
inline constexpr objc::ClassNamed<"UISwitch"> UISwitch;
inline constexpr objc::ClassNamed<"UISlider"> UISlider;
inline constexpr objc::ClassNamed<"UITextField"> UITextField;
inline constexpr objc::ClassNamed<"NSLayoutConstraint"> NSLayoutConstraint;
inline constexpr objc::ClassNamed<"NSLayoutAnchor"> NSLayoutAnchor;

// The key of a text colour in text attributes (a navigation bar's title text attributes).
inline constexpr NSStringConstant<"NSColor"> NSForegroundColorAttributeName;

// Text alignments, bar button styles, table styles and cell accessories, as the platform numbers them.
inline constexpr int64_t NSTextAlignmentLeft = 0;
inline constexpr int64_t NSTextAlignmentCenter = 1;
inline constexpr int64_t NSTextAlignmentRight = 2;
inline constexpr int64_t NSTextAlignmentNatural = 4;
// Font weights, as the platform numbers them (systemFontOfSize:weight:).
inline constexpr double UIFontWeightUltraLight = -0.8;
inline constexpr double UIFontWeightThin = -0.6;
inline constexpr double UIFontWeightLight = -0.4;
inline constexpr double UIFontWeightRegular = 0.0;
inline constexpr double UIFontWeightMedium = 0.23;
inline constexpr double UIFontWeightSemibold = 0.3;
inline constexpr double UIFontWeightBold = 0.4;
inline constexpr double UIFontWeightHeavy = 0.56;
inline constexpr double UIFontWeightBlack = 0.62;
inline constexpr int64_t UIBarButtonItemStylePlain = 0;
inline constexpr int64_t UIBarButtonItemStyleDone = 2;
inline constexpr int64_t UITableViewStylePlain = 0;
inline constexpr int64_t UITableViewStyleGrouped = 1;
inline constexpr uint64_t UIControlEventTouchUpInside = 1 << 6;
inline constexpr uint64_t UIControlEventValueChanged = 1 << 12;
inline constexpr int64_t UITableViewCellAccessoryNone = 0;
inline constexpr int64_t UITableViewCellAccessoryDisclosureIndicator = 1;
inline constexpr int64_t UITableViewCellAccessoryCheckmark = 3;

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
inline constexpr Message<"translatesAutoresizingMaskIntoConstraints", bool()>
    translatesAutoresizingMaskIntoConstraints;
inline constexpr Message<"setTranslatesAutoresizingMaskIntoConstraints:", void(bool)>
    setTranslatesAutoresizingMaskIntoConstraints;
// The tint colour set on the view or, when it has none, on the nearest superview; nil when none is set.
inline constexpr Message<"tintColor", id()> tintColor;
inline constexpr Message<"setTintColor:", void(id)> setTintColor;

inline constexpr Message<"clipsToBounds", bool()> clipsToBounds;
inline constexpr Message<"setClipsToBounds:", void(bool)> setClipsToBounds;
// Touches (uikit/touch.h): the view a point lands on, and the touch's delivery. The touches are an array of
// the one touch (UITouch); the event is nil.
inline constexpr Message<"hitTest:withEvent:", id(CGPoint, id)> hitTest_withEvent;
inline constexpr Message<"pointInside:withEvent:", bool(CGPoint, id)> pointInside_withEvent;
inline constexpr Message<"touchesBegan:withEvent:", void(id, id)> touchesBegan_withEvent;
inline constexpr Message<"touchesMoved:withEvent:", void(id, id)> touchesMoved_withEvent;
inline constexpr Message<"touchesEnded:withEvent:", void(id, id)> touchesEnded_withEvent;
inline constexpr Message<"touchesCancelled:withEvent:", void(id, id)> touchesCancelled_withEvent;
inline constexpr Message<"locationInView:", CGPoint(id)> locationInView;
inline constexpr Message<"timestamp", double()> timestamp;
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
// The controller's title and its navigation item (made on first use; setTitle: titles both). The navigation
// controller is the nearest container that is one, or nil; for a navigation controller shown inside another
// it is that other one.
inline constexpr Message<"title", id()> title;
inline constexpr Message<"setTitle:", void(id)> setTitle;
inline constexpr Message<"navigationItem", id()> navigationItem;
inline constexpr Message<"navigationController", id()> navigationController;
inline constexpr Message<"parentViewController", id()> parentViewController;

// Layout anchors and constraints (uikit/layout.h): an anchor is one edge of a view; a constraint made from
// two anchors of the same axis holds once activated, and the superview's layout gives the views the frames
// that satisfy it.
inline constexpr Message<"topAnchor", id()> topAnchor;
inline constexpr Message<"leadingAnchor", id()> leadingAnchor;
inline constexpr Message<"trailingAnchor", id()> trailingAnchor;
inline constexpr Message<"bottomAnchor", id()> bottomAnchor;
inline constexpr Message<"constraintEqualToAnchor:", id(id)> constraintEqualToAnchor;
inline constexpr Message<"constraintEqualToAnchor:constant:", id(id, double)>
    constraintEqualToAnchor_constant;
inline constexpr Message<"activateConstraints:", void(id)> activateConstraints;
inline constexpr Message<"deactivateConstraints:", void(id)> deactivateConstraints;
inline constexpr Message<"isActive", bool()> isActive;
inline constexpr Message<"setActive:", void(bool)> setActive;
inline constexpr Message<"constant", double()> constant;

// Labels and fonts
inline constexpr Message<"systemFontOfSize:", id(double)> systemFontOfSize;
inline constexpr Message<"boldSystemFontOfSize:", id(double)> boldSystemFontOfSize;
inline constexpr Message<"systemFontOfSize:weight:", id(double, double)> systemFontOfSize_weight;
inline constexpr Message<"monospacedDigitSystemFontOfSize:weight:", id(double, double)>
    monospacedDigitSystemFontOfSize_weight;
inline constexpr Message<"fontWithSize:", id(double)> fontWithSize;
inline constexpr Message<"pointSize", double()> pointSize;
inline constexpr Message<"lineHeight", double()> lineHeight;
inline constexpr Message<"ascender", double()> ascender;
inline constexpr Message<"descender", double()> descender;
inline constexpr Message<"numberOfLines", int64_t()> numberOfLines;
inline constexpr Message<"setNumberOfLines:", void(int64_t)> setNumberOfLines;
inline constexpr Message<"sizeToFit", void()> sizeToFit;
inline constexpr Message<"sizeThatFits:", CGSize(CGSize)> sizeThatFits;
inline constexpr Message<"intrinsicContentSize", CGSize()> intrinsicContentSize;
inline constexpr Message<"text", id()> text;
inline constexpr Message<"setText:", void(id)> setText;
inline constexpr Message<"textColor", id()> textColor;
inline constexpr Message<"setTextColor:", void(id)> setTextColor;
inline constexpr Message<"textAlignment", int64_t()> textAlignment;
inline constexpr Message<"setTextAlignment:", void(int64_t)> setTextAlignment;
inline constexpr Message<"font", id()> font;
inline constexpr Message<"setFont:", void(id)> setFont;

// Navigation controllers, bars, items and bar button items (uikit/navigation.h)
inline constexpr Message<"initWithRootViewController:", id(id)> initWithRootViewController;
inline constexpr Message<"pushViewController:animated:", void(id, bool)> pushViewController_animated;
inline constexpr Message<"popViewControllerAnimated:", id(bool)> popViewControllerAnimated;
inline constexpr Message<"topViewController", id()> topViewController;
inline constexpr Message<"viewControllers", id()> viewControllers;
inline constexpr Message<"navigationBar", id()> navigationBar;
inline constexpr Message<"isNavigationBarHidden", bool()> isNavigationBarHidden;
inline constexpr Message<"setNavigationBarHidden:", void(bool)> setNavigationBarHidden;
inline constexpr Message<"barTintColor", id()> barTintColor;
inline constexpr Message<"setBarTintColor:", void(id)> setBarTintColor;
inline constexpr Message<"shadowImage", id()> shadowImage;
inline constexpr Message<"setShadowImage:", void(id)> setShadowImage;
inline constexpr Message<"isTranslucent", bool()> isTranslucent;
inline constexpr Message<"setTranslucent:", void(bool)> setTranslucent;
inline constexpr Message<"titleTextAttributes", id()> titleTextAttributes;
inline constexpr Message<"setTitleTextAttributes:", void(id)> setTitleTextAttributes;
inline constexpr Message<"topItem", id()> topItem;
inline constexpr Message<"titleView", id()> titleView;
inline constexpr Message<"setTitleView:", void(id)> setTitleView;
inline constexpr Message<"rightBarButtonItem", id()> rightBarButtonItem;
inline constexpr Message<"setRightBarButtonItem:", void(id)> setRightBarButtonItem;
inline constexpr Message<"initWithTitle:style:target:action:", id(id, int64_t, id, objc::SEL)>
    initWithTitle_style_target_action;
inline constexpr Message<"target", id()> target;
inline constexpr Message<"action", objc::SEL()> action;

// Scroll views and table views (uikit/table.h). The delegate hears `scrollViewDidScroll:` on every change of
// the content offset; the data source and delegate of a table answer the table messages below.
inline constexpr Message<"contentOffset", CGPoint()> contentOffset;
inline constexpr Message<"setContentOffset:", void(CGPoint)> setContentOffset;
inline constexpr Message<"contentSize", CGSize()> contentSize;
inline constexpr Message<"delegate", id()> delegate;
inline constexpr Message<"setDelegate:", void(id)> setDelegate;
inline constexpr Message<"scrollViewDidScroll:", void(id)> scrollViewDidScroll;
inline constexpr Message<"initWithFrame:style:", id(CGRect, int64_t)> initWithFrame_style;
inline constexpr Message<"dataSource", id()> dataSource;
inline constexpr Message<"setDataSource:", void(id)> setDataSource;
inline constexpr Message<"tableHeaderView", id()> tableHeaderView;
inline constexpr Message<"setTableHeaderView:", void(id)> setTableHeaderView;
inline constexpr Message<"separatorColor", id()> separatorColor;
inline constexpr Message<"setSeparatorColor:", void(id)> setSeparatorColor;
inline constexpr Message<"reloadData", void()> reloadData;
inline constexpr Message<"numberOfSections", int64_t()> numberOfSections;
inline constexpr Message<"numberOfRowsInSection:", int64_t(int64_t)> numberOfRowsInSection;
// The loaded cell of that row, or nil (the table loads its cells at its first layout and on reloadData).
inline constexpr Message<"cellForRowAtIndexPath:", id(id)> cellForRowAtIndexPath;
inline constexpr Message<"numberOfSectionsInTableView:", int64_t(id)> numberOfSectionsInTableView;
inline constexpr Message<"tableView:numberOfRowsInSection:", int64_t(id, int64_t)>
    tableView_numberOfRowsInSection;
inline constexpr Message<"tableView:cellForRowAtIndexPath:", id(id, id)> tableView_cellForRowAtIndexPath;
inline constexpr Message<"tableView:didSelectRowAtIndexPath:", void(id, id)>
    tableView_didSelectRowAtIndexPath;
inline constexpr Message<"initWithStyle:reuseIdentifier:", id(int64_t, id)> initWithStyle_reuseIdentifier;
inline constexpr Message<"textLabel", id()> textLabel;
inline constexpr Message<"detailTextLabel", id()> detailTextLabel;
inline constexpr Message<"accessoryType", int64_t()> accessoryType;
inline constexpr Message<"setAccessoryType:", void(int64_t)> setAccessoryType;
inline constexpr Message<"indexPathForRow:inSection:", id(int64_t, int64_t)> indexPathForRow_inSection;
inline constexpr Message<"row", int64_t()> row;
inline constexpr Message<"section", int64_t()> section;
// Controls (uikit/controls.h): a control sends its action to each target added for the events that happen.
inline constexpr Message<"addTarget:action:forControlEvents:", void(id, objc::SEL, uint64_t)>
    addTarget_action_forControlEvents;
inline constexpr Message<"sendActionsForControlEvents:", void(uint64_t)> sendActionsForControlEvents;
inline constexpr Message<"isOn", bool()> isOn;
inline constexpr Message<"setOn:", void(bool)> setOn;
inline constexpr Message<"setOn:animated:", void(bool, bool)> setOn_animated;
inline constexpr Message<"onTintColor", id()> onTintColor;
inline constexpr Message<"setOnTintColor:", void(id)> setOnTintColor;
inline constexpr Message<"value", double()> value;
inline constexpr Message<"setValue:", void(double)> setValue;
inline constexpr Message<"minimumValue", double()> minimumValue;
inline constexpr Message<"setMinimumValue:", void(double)> setMinimumValue;
inline constexpr Message<"maximumValue", double()> maximumValue;
inline constexpr Message<"setMaximumValue:", void(double)> setMaximumValue;
inline constexpr Message<"minimumTrackTintColor", id()> minimumTrackTintColor;
inline constexpr Message<"setMinimumTrackTintColor:", void(id)> setMinimumTrackTintColor;
// Table sections' header and footer titles, asked of the data source when it answers.
inline constexpr Message<"tableView:titleForHeaderInSection:", id(id, int64_t)>
    tableView_titleForHeaderInSection;
inline constexpr Message<"tableView:titleForFooterInSection:", id(id, int64_t)>
    tableView_titleForFooterInSection;
inline constexpr Message<"imageView", id()> imageView;
}  // namespace msg
