// The preference-page frameworks as preference bundles see them: class names and the messages they answer.
//
//   PSListController      a page of settings cells read from a specifier list ("NAME.plist" in the page's
//                         bundle folder); its `specifiers` cache is the `_specifiers` ivar (controllers.h)
//   PSListItemsController the page of choices that a list cell (PSLinkListCell) opens
//   PSSpecifier           one cell of a specifier list: its kind, label, key, domain, default, notification
//   HBRootListController  a list page styled from an appearance-settings object (HBAppearanceSettings)
//
// Pages, cells and specifiers belong to the Settings app's main thread. A message to nil does nothing.
#pragma once

#include "foundation/Foundation.h"
#include "uikit/UIKit.h"

inline constexpr objc::ClassNamed<"PSListController"> PSListController;
inline constexpr objc::ClassNamed<"PSListItemsController"> PSListItemsController;
inline constexpr objc::ClassNamed<"PSSpecifier"> PSSpecifier;
inline constexpr objc::ClassNamed<"PSTableCell"> PSTableCell;
inline constexpr objc::ClassNamed<"HBRootListController"> HBRootListController;
inline constexpr objc::ClassNamed<"HBAppearanceSettings"> HBAppearanceSettings;

namespace msg {
using objc::id;
using objc::Message;

// List pages
// The page's settings cells: the base answers what the `_specifiers` cache holds; subclasses fill it.
inline constexpr Message<"specifiers", id()> specifiers;
// Fills the cache with these specifiers and reloads the table.
inline constexpr Message<"setSpecifiers:", void(id)> setSpecifiers;
// Empties the cache and reloads the table, which asks `specifiers` again.
inline constexpr Message<"reloadSpecifiers", void()> reloadSpecifiers;
// The specifiers of the list "NAME.plist" in the page's bundle folder, their target `target`; nil for a list
// that is missing or unreadable. Items that cannot make a cell are left out.
inline constexpr Message<"loadSpecifiersFromPlistName:target:", id(id, id)>
    loadSpecifiersFromPlistName_target;
// The page's table view.
inline constexpr Message<"table", id()> table;
// The device path of the folder the page's resources come from ("/Library/PreferenceBundles/X.bundle").
inline constexpr Message<"bundlePath", id()> bundlePath;
inline constexpr Message<"setBundlePath:", void(id)> setBundlePath;
// The specifier that opened the page (for a page opened by a cell), and the page that opened it.
inline constexpr Message<"specifier", id()> specifier;
inline constexpr Message<"setSpecifier:", void(id)> setSpecifier;
// The value a cell shows: the stored value of its key in its domain, else its default.
inline constexpr Message<"readPreferenceValue:", id(id)> readPreferenceValue;
// Stores a cell's new value: when it differs from the value shown, loads the domain, sets the key, writes
// the file atomically and then posts the specifier's Darwin notification.
inline constexpr Message<"setPreferenceValue:specifier:", void(id, id)> setPreferenceValue_specifier;
inline constexpr Message<"specifierForID:", id(id)> specifierForID;
inline constexpr Message<"indexPathForSpecifier:", id(id)> indexPathForSpecifier;
inline constexpr Message<"specifierAtIndexPath:", id(id)> specifierAtIndexPath;

// Specifiers
inline constexpr Message<"identifier", id()> identifier;
inline constexpr Message<"properties", id()> properties;
inline constexpr Message<"propertyForKey:", id(id)> propertyForKey;
inline constexpr Message<"setProperty:forKey:", void(id, id)> setProperty_forKey;
inline constexpr Message<"cellType", int64_t()> cellType;
// List cells: the values stored (validValues) and the titles shown for them (validTitles).
inline constexpr Message<"values", id()> values;
inline constexpr Message<"titles", id()> titles;

// Cells: shows the value the specifier's page reads for it now.
inline constexpr Message<"refreshCellContentsWithSpecifier:", void(id)> refreshCellContentsWithSpecifier;

// Appearance settings, handed to an HBRootListController, which styles its page from them: its navigation
// bar (background, controls, title colour, translucency), the status bar's content, the table's tint and
// the separators between cells. Colours the settings leave nil leave that part as it is.
inline constexpr Message<"hb_setAppearanceSettings:", void(id)> hb_setAppearanceSettings;
inline constexpr Message<"hb_appearanceSettings", id()> hb_appearanceSettings;
inline constexpr Message<"statusBarTintColor", id()> statusBarTintColor;
inline constexpr Message<"navigationBarTitleColor", id()> navigationBarTitleColor;
inline constexpr Message<"navigationBarTintColor", id()> navigationBarTintColor;
inline constexpr Message<"tableViewCellSeparatorColor", id()> tableViewCellSeparatorColor;
inline constexpr Message<"navigationBarBackgroundColor", id()> navigationBarBackgroundColor;
inline constexpr Message<"translucentNavigationBar", bool()> translucentNavigationBar;
// (`tintColor`, the tint of the page's controls, is UIKit's message of that name.)
}  // namespace msg
