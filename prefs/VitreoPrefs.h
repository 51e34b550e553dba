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

template <class T>
T* of(const id& self) {
  return static_cast<T*>(self.get());
}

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
