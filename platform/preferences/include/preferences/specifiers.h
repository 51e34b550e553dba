// Specifiers and specifier lists.
//
// A specifier list is a property list whose `items` array holds one dictionary per cell:
//
//   cell              PSGroupCell, PSSwitchCell, PSSliderCell, PSEditTextCell, PSLinkListCell, PSLinkCell,
//                     PSButtonCell (a group starts a section; the others are rows)
//   label             the text the cell shows
//   key, defaults     the preference key and the domain it is stored in (cells that hold a value)
//   default           the value shown while the key is absent
//   PostNotification  the Darwin notification posted after each change of the value
//   min, max, showValue                sliders (a real number from min to max; 0 and 1 when not given)
//   detail, validTitles, validValues   list cells: the class of the page of choices (PSListItemsController
//                                      when not given), the titles shown and the values stored
//   detail                             link cells: the class of the page that opens
//   action                             buttons: the selector sent to the page
//   format            "hexColor" on a text cell: a colour cell, whose text is hexadecimal colour text
//   id                an identifier for specifierForID: (the key when not given)
//
// An optional top-level `title` titles the page. Reading treats the list as outside input: a missing or
// unreadable file, or one without an `items` array, is no list at all (nil); an item that cannot make a
// working cell (not a dictionary, an unknown cell kind, no label text, a value cell without a key, a slider
// whose range is empty or not numbers, a list whose titles and values do not pair up, a detail class that is
// not a page) is left out, and the other items are kept.
//
// Specifiers are made and read on the Settings app's main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/objects.h"
#include "objc/object.h"
#include "objc/runtime.h"
#include "plist/property_list.h"

namespace ps {

using objc::id;
using objc::Ref;

// Cell kinds, as `cellType` numbers them.
enum class CellType : int64_t {
  Group = 0,
  Link = 1,
  LinkList = 2,
  ListItem = 3,
  Switch = 6,
  Slider = 5,
  EditText = 8,
  Button = 13,
};

class Specifier : public objc::Object {
 public:
  CellType cellType() const { return type_; }
  void setCellType(CellType type) { type_ = type; }

  // Every entry of the item the specifier was read from (and any set later), by name.
  id properties() const { return properties_; }
  id propertyForKey(const id& key) const;
  void setPropertyForKey(const id& value, const id& key);
  id property(std::string_view key) const;
  std::optional<std::string> textProperty(std::string_view key) const;

  id name() const { return property("label"); }
  // The `id` entry, else the key, else the label.
  id identifier() const;
  std::optional<std::string> key() const { return textProperty("key"); }
  std::optional<std::string> domain() const { return textProperty("defaults"); }
  std::optional<std::string> notification() const { return textProperty("PostNotification"); }
  id defaultValue() const { return property("default"); }

  // Sliders.
  double minimum() const { return minimum_; }
  double maximum() const { return maximum_; }
  // List cells: the values stored and the titles shown (arrays of one length).
  id values() const { return property("validValues"); }
  id titles() const { return property("validTitles"); }
  // The title of `value` among the values, or nil.
  id titleForValue(const id& value) const;
  // Link and list cells: the class of the page that opens.
  objc::Class detailClass() const { return detail_; }
  // Buttons: the selector sent to the target, or null.
  objc::SEL action() const { return action_; }
  // Text cells that hold a colour as hexadecimal colour text.
  bool isColorText() const { return textProperty("format") == "hexColor"; }

  // The page that reads and stores the cell's value and receives its actions; held weakly (the page keeps
  // its specifiers).
  id target() const { return target_.lock(); }
  void setTarget(const id& target) { target_ = objc::Weak<objc::Object>(target); }

 private:
  friend Ref<Specifier> specifierFromItem(const plist::Value& item, const id& target);
  CellType type_ = CellType::Group;
  Ref<fnd::MutableDictionary> properties_ = objc::make<fnd::MutableDictionary>();
  double minimum_ = 0, maximum_ = 1;
  objc::Class detail_ = nullptr;
  objc::SEL action_ = nullptr;
  objc::Weak<objc::Object> target_;
};

// The specifier of one item of a specifier list, or null for an item that cannot make a working cell.
Ref<Specifier> specifierFromItem(const plist::Value& item, const id& target);

// The specifiers of the list in `hostFile` (an NSArray), or nil for a list that is missing or unreadable;
// `title` gets the list's title, when it has one.
id loadSpecifierList(const std::filesystem::path& hostFile, const id& target, id* title = nullptr);

// Whether two stored values are the same: of the same kind (boolean, integer, real, text, ...) and equal.
bool sameValue(const id& a, const id& b);

}  // namespace ps
