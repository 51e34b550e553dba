// List pages, pages of choices, and the appearance-styled root page.
#include "preferences/controllers.h"

#include "device/paths.h"
#include "foundation/CFNotificationCenter.h"
#include "foundation/preferences.h"
#include "objc/define.h"
#include "preferences/Preferences.h"
#include "preferences/cells.h"
#include "uikit/navigation.h"

namespace ps {
namespace {

// A specifier list is named by a plain file name inside the page's bundle folder.
bool plainName(const std::string& name) {
  // With no slash and no leading dot the name cannot leave the folder: "Root" passes, "../Root"
  // and ".." do not.
  return !name.empty() && name.find('/') == std::string::npos && name.front() != '.';
}

}  // namespace

// A group opens a section and the rows after it belong to it. Rows ahead of the first group get a
// section with a null group: A, group G, B, C gives {null: A} and {G: B, C}. Two groups in a row
// leave the first section empty, and items that are not specifiers are skipped.
std::vector<Section> sectionsOf(const id& specifiers) {
  std::vector<Section> sections;
  auto list = objc::cast<fnd::Array>(specifiers);
  if (!list) return sections;
  for (const id& item : list->items()) {
    auto specifier = objc::cast<Specifier>(item);
    if (!specifier) continue;
    if (specifier->cellType() == CellType::Group) {
      sections.push_back({specifier, {}});
      continue;
    }
    if (sections.empty()) sections.push_back({nullptr, {}});
    sections.back().rows.push_back(specifier);
  }
  return sections;
}

// ---- PSListController
// ----------------------------------------------------------------------------------------

std::vector<Section> ListController::sections() {
  // The list is asked for by message, so a subclass's specifiers method is used. Sections are
  // rebuilt on every call, and nothing has to be kept in step when the list changes.
  return sectionsOf(msg::specifiers(id(this)));
}

void ListController::setSpecifiers(const id& specifiers) {
  _specifiers = specifiers;
  // Before the table has loaded there is nothing to refresh; it will ask for the new list when it
  // first loads.
  if (table_ && table_->hasLoaded()) msg::reloadData(id(table_));
}

void ListController::reloadSpecifiers() {
  // Dropping the list makes a specifiers method that caches in _specifiers, as
  // ListItemsController's does, build it again at the next request.
  _specifiers = nullptr;
  if (table_ && table_->hasLoaded()) msg::reloadData(id(table_));
}

// The bundle path must be set before this is called; without it, or with a name that is not plain
// text, the result is nil.
id ListController::loadSpecifiersFromPlistName(const id& name, const id& target) {
  auto file = fnd::text(name);
  auto folder = fnd::text(bundlePath_);
  if (!file || !folder || !plainName(*file)) return nullptr;
  id title;
  id list = loadSpecifierList(device::hostPath(*folder + "/" + *file + ".plist"), target, &title);
  // The file's title is used only when the page has none, so a title taken from the row that
  // opened the page stays.
  if (title && !this->title()) msg::setTitle(id(this), title);
  return list;
}

// Besides keeping the row that opened this page, this names the page after it.
void ListController::setSpecifier(const id& specifier) {
  specifier_ = specifier;
  msg::setTitle(id(this), msg::name(specifier));
}

id ListController::readPreferenceValue(const id& specifier) {
  auto s = objc::cast<Specifier>(specifier);
  if (!s) return nullptr;
  auto domain = s->domain();
  auto key = s->key();
  // A stored value wins over the specifier's default. Without both a domain and a key nothing can
  // be stored, so the default is the answer.
  if (domain && key)
    if (id stored = fnd::preferences::read(*domain, *key)) return stored;
  return s->defaultValue();
}

// Each refusal here is silent; TableCell::commit() notices one by reading the value back.
void ListController::setPreferenceValue(const id& value, const id& specifier) {
  auto s = objc::cast<Specifier>(specifier);
  auto domain = s ? s->domain() : std::nullopt;
  auto key = s ? s->key() : std::nullopt;
  if (!value || !domain || !key) return;
  // An unchanged value is neither written nor announced. The comparison includes the default: with
  // nothing stored and a default of true, setting true leaves the store empty.
  if (sameValue(msg::readPreferenceValue(id(this), specifier), value)) return;
  if (!fnd::preferences::write(*domain, *key, value)) return;
  // Posted only after a successful write, so an observer that rereads the setting on hearing this
  // finds the new value.
  if (auto notification = s->notification())
    CFNotificationCenterPostNotification(CFNotificationCenterGetDarwinNotifyCenter(),
                                         CFSTR(notification->c_str()), nullptr, nullptr, true);
}

// Searches the flat list, so groups can be found as well as rows. When an identifier occurs twice
// the first one wins.
id ListController::specifierForID(const id& identifier) {
  auto list = objc::cast<fnd::Array>(msg::specifiers(id(this)));
  if (!list || !identifier) return nullptr;
  for (const id& item : list->items())
    if (auto s = objc::cast<Specifier>(item); s && s->identifier() && s->identifier()->isEqual(*identifier))
      return s;
  return nullptr;
}

// Indices follow sectionsOf(), counting the section without a group when there is one. A group is
// not a row, so asking for one gives nil.
id ListController::indexPathForSpecifier(const id& specifier) {
  std::vector<Section> all = sections();
  for (size_t s = 0; s < all.size(); ++s)
    for (size_t r = 0; r < all[s].rows.size(); ++r)
      if (all[s].rows[r] == specifier)
        return objc::make<ui::IndexPath>(static_cast<int64_t>(s), static_cast<int64_t>(r));
  return nullptr;
}

// The inverse of indexPathForSpecifier. Sizes are cast to signed before comparing, so a negative
// index is caught instead of turning into a huge unsigned one. A path that no longer fits the list
// gives nil, which callers treat as no row.
id ListController::specifierAtIndexPath(const id& indexPath) {
  auto path = objc::cast<ui::IndexPath>(indexPath);
  if (!path) return nullptr;
  std::vector<Section> all = sections();
  if (path->section() < 0 || path->section() >= static_cast<int64_t>(all.size())) return nullptr;
  const auto& rows = all[path->section()].rows;
  if (path->row() < 0 || path->row() >= static_cast<int64_t>(rows.size())) return nullptr;
  return rows[path->row()];
}

int64_t ListController::numberOfSectionsInTableView(const id&) {
  return static_cast<int64_t>(sections().size());
}

int64_t ListController::numberOfRowsInSection(const id&, int64_t section) {
  std::vector<Section> all = sections();
  // A section outside the list has no rows, which also keeps the index within bounds.
  return section >= 0 && section < static_cast<int64_t>(all.size())
             ? static_cast<int64_t>(all[section].rows.size())
             : 0;
}

// Each request makes a new cell, and makeCell() reads the value afresh; reloading the table is
// therefore enough to show changed settings.
id ListController::cellForRowAtIndexPath(const id&, const id& indexPath) {
  auto specifier = objc::cast<Specifier>(msg::specifierAtIndexPath(id(this), indexPath));
  return specifier ? makeCell(specifier) : nullptr;
}

id ListController::titleForHeaderInSection(const id&, int64_t section) {
  std::vector<Section> all = sections();
  // Rows ahead of the first group form a section with no group to take a title from.
  if (section < 0 || section >= static_cast<int64_t>(all.size()) || !all[section].group) return nullptr;
  return all[section].group->name();
}

id ListController::titleForFooterInSection(const id&, int64_t section) {
  std::vector<Section> all = sections();
  if (section < 0 || section >= static_cast<int64_t>(all.size()) || !all[section].group) return nullptr;
  return all[section].group->property("footerText");
}

void ListController::didSelectRowAtIndexPath(const id& table, const id& indexPath) {
  auto specifier = objc::cast<Specifier>(msg::specifierAtIndexPath(id(this), indexPath));
  if (!specifier) return;
  id self(this);
  switch (specifier->cellType()) {
    case CellType::LinkList:
    case CellType::Link: {
      id page = msg::init(msg::alloc(id(specifier->detailClass())));
      if (!page) return;
      if (auto list = objc::cast<ListController>(page)) {
        list->setBundlePath(bundlePath_);
        msg::setSpecifier(page, specifier);
      }
      msg::pushViewController_animated(msg::navigationController(self), page, true);
      break;
    }
    case CellType::Button:
      ui::sendAction(specifier->target(), specifier->action(), specifier);
      break;
    case CellType::Switch:
      // A tap on the row turns its switch.
      if (auto cell = objc::cast<SwitchCell>(msg::cellForRowAtIndexPath(table, indexPath))) {
        // One the page refuses leaves the switch as the stored value has it: nothing to report to a tap.
        (void)cell->setOn(!cell->isOn());
      }
      break;
    default:
      break;
  }
}

// table_ is null until this runs, which is why the reloads elsewhere check it. The page is both
// data source and delegate, so the table's questions and taps arrive at the methods above.
void ListController::loadView() {
  id table = msg::initWithFrame_style(msg::alloc(UITableView), ui::Screen::main()->bounds(), 1);
  table_ = objc::cast<ui::TableView>(table);
  msg::setDataSource(table, id(this));
  msg::setDelegate(table, id(this));
  setView(table);
}

void ListController::viewWillAppear(bool animated) {
  msg::viewWillAppear.super(PSListController, id(this), animated);
  // The reload makes a choice from a pushed page visible on return, since the rows are built again
  // from the stored values.
  if (table_ && table_->hasLoaded()) msg::reloadData(id(table_));
}

// ---- PSListItemsController
// -----------------------------------------------------------------------------------

id ListItemsController::specifiers() {
  // A finished list is kept, but the nil returned while the opening row or its values are absent
  // is not, so a later request tries again.
  if (_specifiers) return _specifiers;
  auto opening = objc::cast<Specifier>(specifier());
  auto values = objc::cast<fnd::Array>(opening ? opening->values() : nullptr);
  auto titles = objc::cast<fnd::Array>(opening ? opening->titles() : nullptr);
  if (!values || !titles) return nullptr;
  std::vector<id> choices{objc::make<Specifier>()};
  // Values and titles pair up by position and the shorter list sets the count: three values with
  // two titles give two choices.
  for (size_t i = 0; i < values->items().size() && i < titles->items().size(); ++i) {
    auto choice = objc::make<Specifier>();
    choice->setCellType(CellType::ListItem);
    choice->setPropertyForKey(titles->items()[i], fnd::string("label"));
    choice->setPropertyForKey(values->items()[i], fnd::string("value"));
    // With this page as target, each choice's cell reads its value through readPreferenceValue
    // below.
    choice->setTarget(id(this));
    choices.push_back(choice);
  }
  _specifiers = objc::make<fnd::Array>(std::move(choices));
  return _specifiers;
}

// The specifier asked about is ignored: every choice gets the opening row's current setting, read
// through that row's own target, and ListItemCell compares it with its own value.
id ListItemsController::readPreferenceValue(const id&) {
  auto opening = objc::cast<Specifier>(specifier());
  return opening ? msg::readPreferenceValue(opening->target(), id(opening)) : nullptr;
}

void ListItemsController::didSelectRowAtIndexPath(const id&, const id& indexPath) {
  auto choice = objc::cast<Specifier>(msg::specifierAtIndexPath(id(this), indexPath));
  auto opening = objc::cast<Specifier>(specifier());
  if (!choice || !opening) return;
  // The choice is stored under the opening row's key by that row's target, which also applies its
  // notification. The choices themselves have no key.
  msg::setPreferenceValue_specifier(opening->target(), choice->property("value"), id(opening));
  // Redraws all rows, so the mark leaves the old choice and appears on the new one.
  msg::reloadData(id(table()));
}

// ---- HBRootListController
// ------------------------------------------------------------------------------------

void RootListController::styleTable() {
  // Without settings the table keeps its look, and a colour the settings leave nil is skipped.
  // Runs at load and again at each appearance, so settings supplied after loading still take
  // effect.
  id settings = appearance_;
  if (!settings) return;
  if (id tint = msg::tintColor(settings)) msg::setTintColor(id(table()), tint);
  if (id separator = msg::tableViewCellSeparatorColor(settings))
    msg::setSeparatorColor(id(table()), separator);
}

void RootListController::viewDidLoad() {
  msg::viewDidLoad.super(HBRootListController, id(this));
  styleTable();
}

void RootListController::viewWillAppear(bool animated) {
  // The class named is the one this method belongs to; the search starts above it and reaches
  // PSListController's version, which reloads the table.
  msg::viewWillAppear.super(HBRootListController, id(this), animated);
  id settings = appearance_;
  if (!settings) return;
  styleTable();
  id bar = msg::navigationBar(msg::navigationController(id(this)));
  // Each colour is applied only when given, leaving the bar's own otherwise. Translucency below is
  // a plain yes or no with no unset state, so it is applied whenever there are settings.
  if (id background = msg::navigationBarBackgroundColor(settings)) msg::setBarTintColor(bar, background);
  if (id tint = msg::navigationBarTintColor(settings)) msg::setTintColor(bar, tint);
  if (id title = msg::navigationBarTitleColor(settings))
    msg::setTitleTextAttributes(bar, NSDictionaryLiteral({{NSForegroundColorAttributeName, title}}));
  msg::setTranslucent(bar, msg::translucentNavigationBar(settings));
  if (id status = msg::statusBarTintColor(settings)) ui::setStatusBarTintColor(status);
}

// ---- Messages
// ------------------------------------------------------------------------------------------------

void registerSpecifierClass();
void registerCellClasses();

void registerPreferencesClasses() {
  using objc::ClassBuilder;
  registerSpecifierClass();
  registerCellClasses();

  ClassBuilder<ListController> list("PSListController", UIViewController);
  list.method<&ListController::specifiers>(msg::specifiers)
      .method<&ListController::setSpecifiers>(msg::setSpecifiers)
      .method<&ListController::reloadSpecifiers>(msg::reloadSpecifiers)
      .method<&ListController::loadSpecifiersFromPlistName>(msg::loadSpecifiersFromPlistName_target)
      .method<&ListController::table>(msg::table)
      .method<&ListController::bundlePath>(msg::bundlePath)
      .method<&ListController::setBundlePath>(msg::setBundlePath)
      .method<&ListController::specifier>(msg::specifier)
      .method<&ListController::setSpecifier>(msg::setSpecifier)
      .method<&ListController::readPreferenceValue>(msg::readPreferenceValue)
      .method<&ListController::setPreferenceValue>(msg::setPreferenceValue_specifier)
      .method<&ListController::specifierForID>(msg::specifierForID)
      .method<&ListController::indexPathForSpecifier>(msg::indexPathForSpecifier)
      .method<&ListController::specifierAtIndexPath>(msg::specifierAtIndexPath)
      .method<&ListController::numberOfSectionsInTableView>(msg::numberOfSectionsInTableView)
      .method<&ListController::numberOfRowsInSection>(msg::tableView_numberOfRowsInSection)
      .method<&ListController::cellForRowAtIndexPath>(msg::tableView_cellForRowAtIndexPath)
      .method<&ListController::didSelectRowAtIndexPath>(msg::tableView_didSelectRowAtIndexPath)
      .method<&ListController::titleForHeaderInSection>(msg::tableView_titleForHeaderInSection)
      .method<&ListController::titleForFooterInSection>(msg::tableView_titleForFooterInSection)
      .method<&ListController::loadView>(msg::loadView)
      .method<&ListController::viewWillAppear>(msg::viewWillAppear);

  ClassBuilder<ListItemsController>("PSListItemsController", list)
      .method<&ListItemsController::specifiers>(msg::specifiers)
      .method<&ListItemsController::readPreferenceValue>(msg::readPreferenceValue)
      .method<&ListItemsController::didSelectRowAtIndexPath>(msg::tableView_didSelectRowAtIndexPath);

  ClassBuilder<AppearanceSettings>("HBAppearanceSettings", objc::NSObjectClass())
      .method<&AppearanceSettings::nothing>(msg::tintColor)
      .method<&AppearanceSettings::nothing>(msg::statusBarTintColor)
      .method<&AppearanceSettings::nothing>(msg::navigationBarTitleColor)
      .method<&AppearanceSettings::nothing>(msg::navigationBarTintColor)
      .method<&AppearanceSettings::nothing>(msg::tableViewCellSeparatorColor)
      .method<&AppearanceSettings::nothing>(msg::navigationBarBackgroundColor)
      .method<&AppearanceSettings::translucentNavigationBar>(msg::translucentNavigationBar);

  ClassBuilder<RootListController>("HBRootListController", list)
      .method<&RootListController::appearanceSettings>(msg::hb_appearanceSettings)
      .method<&RootListController::setAppearanceSettings>(msg::hb_setAppearanceSettings)
      .method<&RootListController::viewDidLoad>(msg::viewDidLoad)
      .method<&RootListController::viewWillAppear>(msg::viewWillAppear);
}

}  // namespace ps
