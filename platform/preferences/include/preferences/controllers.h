// List pages: PSListController and PSListItemsController, HBRootListController and HBAppearanceSettings.
//
// A list page's view is a grouped table view whose data source and delegate the page is. The rows come from
// `specifiers`, sent as a message each time, so a subclass's own method decides them: each group specifier
// starts a section, the other specifiers are its rows, and `tableView:cellForRowAtIndexPath:` makes the cell
// of the row's kind (preferences/cells.h); a section's header title is its group's label, its footer its
// group's `footerText`. The base
// `specifiers` answers the `_specifiers` cache, which subclasses fill (typically from
// `loadSpecifiersFromPlistName:target:`); `reloadSpecifiers` empties it and reloads the table, so the next
// `specifiers` fills it again. The table loads at its first layout and again each time the page is about to
// appear, so cells show the values stored now.
//
// A page reads a cell's value from the domain its specifier names (`readPreferenceValue:`) and stores a
// cell's change (`setPreferenceValue:specifier:`): a value equal to the one shown changes nothing; any other
// is written with fnd::preferences::write (the domain loaded, the key set, the file replaced atomically) and
// then the specifier's `PostNotification` is posted on the Darwin centre. Tapping a list or link cell opens
// the specifier's detail page in the page's navigation controller (its specifier, bundle folder and parent
// set); tapping a button cell sends its action to the page ([page action:specifier], or [page action]).
//
// A page of choices (PSListItemsController) lists the titles of the specifier that opened it, checks the one
// whose value is stored, and stores the value of the row tapped through the opening page, as its cell would.
//
// HBRootListController styles its page from the appearance settings it is handed: when the view loads and
// each time it is about to appear, the table takes `tintColor` and `tableViewCellSeparatorColor`; the bar
// of the page's navigation controller takes `navigationBarBackgroundColor` as its bar tint,
// `navigationBarTintColor` as its controls' tint, `navigationBarTitleColor` as its title colour and
// `translucentNavigationBar`; the status bar takes `statusBarTintColor`. A colour left nil leaves its part as
// it is. The base HBAppearanceSettings answers nil for every colour and true for translucency.
//
// Main thread only.
#pragma once

#include <vector>

#include "preferences/specifiers.h"
#include "uikit/table.h"
#include "uikit/views.h"

namespace ps {

// One section of a page: its group specifier (null for rows before the first group) and its rows.
struct Section {
  Ref<Specifier> group;
  std::vector<Ref<Specifier>> rows;
};
std::vector<Section> sectionsOf(const id& specifiers);

class ListController : public ui::ViewController {
 public:
  // The specifier cache, the page's `_specifiers`: nil until filled. Subclasses read and fill it directly.
  id _specifiers;

  id specifiers() const { return _specifiers; }
  void setSpecifiers(const id& specifiers);
  void reloadSpecifiers();
  id loadSpecifiersFromPlistName(const id& name, const id& target);
  Ref<ui::TableView> table() const { return table_; }
  id bundlePath() const { return bundlePath_; }
  void setBundlePath(const id& path) { bundlePath_ = path; }
  id specifier() const { return specifier_; }
  void setSpecifier(const id& specifier);

  id readPreferenceValue(const id& specifier);
  void setPreferenceValue(const id& value, const id& specifier);
  id specifierForID(const id& identifier);
  id indexPathForSpecifier(const id& specifier);
  id specifierAtIndexPath(const id& indexPath);

  int64_t numberOfSectionsInTableView(const id& table);
  int64_t numberOfRowsInSection(const id& table, int64_t section);
  id cellForRowAtIndexPath(const id& table, const id& indexPath);
  void didSelectRowAtIndexPath(const id& table, const id& indexPath);
  // A section's title and footer: its group specifier's label and `footerText`.
  id titleForHeaderInSection(const id& table, int64_t section);
  id titleForFooterInSection(const id& table, int64_t section);

  void loadView();
  void viewWillAppear(bool animated);

 private:
  std::vector<Section> sections();
  Ref<ui::TableView> table_;
  id bundlePath_;
  id specifier_;
};

class ListItemsController : public ListController {
 public:
  // One group and a choice per title of the opening specifier, made once.
  id specifiers();
  // For a choice: the value stored for the opening specifier.
  id readPreferenceValue(const id& specifier);
  void didSelectRowAtIndexPath(const id& table, const id& indexPath);
};

class AppearanceSettings : public objc::Object {
 public:
  id nothing() const { return nullptr; }
  bool translucentNavigationBar() const { return true; }
};

class RootListController : public ListController {
 public:
  id appearanceSettings() const { return appearance_; }
  void setAppearanceSettings(const id& settings) { appearance_ = settings; }
  void viewDidLoad();
  void viewWillAppear(bool animated);

 private:
  void styleTable();
  id appearance_;
};

}  // namespace ps
