// The Vitreo preference bundle's classes: the root page, its appearance settings and the page of choices,
// with the instance variables each keeps and the messages of their properties.
//
// The classes are registered when the Settings app loads the bundle (VitreoPrefs.cpp) and are used on the
// Settings app's main thread only. Properties are non-atomic and retaining: a getter answers the stored
// reference, a setter keeps the new object and lets go of the old one.
#pragma once

#include "foundation/Foundation.h"
#include "objc/define.h"
#include "preferences/Preferences.h"
#include "preferences/controllers.h"
#include "uikit/UIKit.h"

using objc::id;
using objc::nil;
using objc::SEL;

inline constexpr objc::ClassNamed<"VitreoPrefsListController"> VitreoPrefsListController;
inline constexpr objc::ClassNamed<"VitreoAppearanceSettings"> VitreoAppearanceSettings;
inline constexpr objc::ClassNamed<"VitreoListItemsController"> VitreoListItemsController;

// The pane's accent colour, a new object on every call.
inline id accentColor() {
  return msg::colorWithRed_green_blue_alpha(UIColor, 0.16, 0.17, 0.48, 1.0);
}

// The title both pages put in their navigation item: bold 17-point white text, centred, with a provisional
// 10 × 10 frame until its constraints place it.
inline id newTitleLabel(const id& text) {
  id label = msg::initWithFrame(msg::alloc(UILabel), CGRectMake(0, 0, 10, 10));
  msg::setFont(label, msg::boldSystemFontOfSize(UIFont, 17));
  msg::setTranslatesAutoresizingMaskIntoConstraints(label, false);
  msg::setText(label, text);
  msg::setTextColor(label, msg::whiteColor(UIColor));
  msg::setTextAlignment(label, 1);
  return label;
}

// The constraints that pin each view's top, leading, trailing and bottom edges to `container`'s, in that
// order, as one array to activate.
inline id edgeConstraints(std::initializer_list<id> views, const id& container) {
  id constraints = msg::array(NSMutableArray);
  for (const id& view : views) {
    msg::addObject(constraints,
                   msg::constraintEqualToAnchor(msg::topAnchor(view), msg::topAnchor(container)));
    msg::addObject(constraints,
                   msg::constraintEqualToAnchor(msg::leadingAnchor(view), msg::leadingAnchor(container)));
    msg::addObject(constraints,
                   msg::constraintEqualToAnchor(msg::trailingAnchor(view), msg::trailingAnchor(container)));
    msg::addObject(constraints,
                   msg::constraintEqualToAnchor(msg::bottomAnchor(view), msg::bottomAnchor(container)));
  }
  return msg::copy(constraints);
}

// Instance variables, on top of those of the base classes.
namespace ivars {

struct VitreoPrefsListController : ps::RootListController {
  id respringButton;
  id _headerView;
  id _headerImageView;
  id _titleLabel;
  id _iconView;
};

struct VitreoAppearanceSettings : ps::AppearanceSettings {};

struct VitreoListItemsController : ps::ListItemsController {
  id _titleLabel;
};

}  // namespace ivars

namespace msg {
inline constexpr objc::Message<"respring:", void(id)> respring;
inline constexpr objc::Message<"respringButton", id()> respringButton;
inline constexpr objc::Message<"setRespringButton:", void(id)> setRespringButton;
inline constexpr objc::Message<"headerView", id()> headerView;
inline constexpr objc::Message<"setHeaderView:", void(id)> setHeaderView;
inline constexpr objc::Message<"headerImageView", id()> headerImageView;
inline constexpr objc::Message<"setHeaderImageView:", void(id)> setHeaderImageView;
inline constexpr objc::Message<"titleLabel", id()> titleLabel;
inline constexpr objc::Message<"setTitleLabel:", void(id)> setTitleLabel;
inline constexpr objc::Message<"iconView", id()> iconView;
inline constexpr objc::Message<"setIconView:", void(id)> setIconView;
}  // namespace msg

// Registration of each class with the runtime, from the bundle's load-time initialiser.
void registerVitreoAppearanceSettings();
void registerVitreoListItemsController();
void registerVitreoPrefsListController();
