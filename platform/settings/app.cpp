// The Settings app: its screen, the bundle's root page opened from the list of Settings, and driving them.
#include "settings/app.h"

#include <algorithm>

#include "base/numbers.h"
#include "dispatch/device_clock.h"
#include "plist/property_list.h"
#include "preferences/Preferences.h"
#include "preferences/cells.h"
#include "preferences/controllers.h"
#include "uikit/UIKit.h"
#include "uikit/navigation.h"
#include "uikit/shown_labels.h"
#include "uikit/status_bar.h"
#include "uikit/table.h"
#include "uikit/touch.h"

#include "list.h"

namespace settings {
namespace {

using objc::id;
using objc::Ref;

// What the Settings app reads of a root page: the properties that show its title, icon and banner.
namespace pane {
// The page's class comes from a bundle loaded at run time, so state() reaches these three through
// messages rather than through a C++ type of the page.
inline constexpr objc::Message<"titleLabel", id()> titleLabel;
inline constexpr objc::Message<"iconView", id()> iconView;
inline constexpr objc::Message<"headerImageView", id()> headerImageView;
}  // namespace pane

// Whether `text` names `value`: its text, "true"/"false" for a boolean, or the same number.
bool names(std::string_view text, const id& value) {
  if (auto s = fnd::text(value)) return *s == text;
  auto n = objc::cast<fnd::Number>(value);
  if (!n) return false;
  if (n->isBool()) return text == (n->boolValue() ? "true" : "false");
  auto parsed = base::finiteNumber(text);
  return parsed && *parsed == n->doubleValue();
}

}  // namespace

App::App(std::string entryName) : entryName_(std::move(entryName)) {}

App::~App() {
  // The list may outlive the app in a reference held elsewhere; its row no longer reaches the app.
  if (auto list = objc::cast<SettingsList>(list_)) list->openEntry = nullptr;
}

base::Expected<> App::launch() {
  if (outer_) return {};
  auto entry = readEntry(entryName_);
  if (!entry) return base::unexpected(entry.error());
  auto loaded = loadBundle(*entry);
  if (!loaded) return base::unexpected(loaded.error());
  entry_ = *entry;
  bundle_ = *loaded;
  id entryIcon = entry_.icon.empty()
                     ? id()
                     : msg::imageWithContentsOfFile(UIImage, fnd::string(bundle_.folder + "/" + entry_.icon));
  auto settingsList = makeSettingsList(entry_.label, entryIcon, objc::class_getName(bundle_.principalClass));
  settingsList->openEntry = [this] {
    auto pushed = pushPane();
    paneError_ = pushed ? std::string() : pushed.error();
  };
  id list(settingsList);

  id outer = msg::initWithRootViewController(msg::alloc(UINavigationController), list);
  CGRect screen = msg::bounds(msg::mainScreen(UIScreen));
  id window = msg::initWithFrame(msg::alloc(UIWindow), screen);
  // What shows through the translucent bar of the list of Settings.
  msg::setBackgroundColor(window, msg::colorWithRed_green_blue_alpha(UIColor, 0.94, 0.94, 0.96, 1));
  id content = msg::view(outer);
  msg::setFrame(content, msg::bounds(window));
  msg::addSubview(window, content);
  msg::makeKeyAndVisible(window);
  statusWindow_ = msg::initWithFrame(msg::alloc(UIWindow), CGRectMake(0, 0, screen.size.width, 44));
  msg::setWindowLevel(statusWindow_, 1000);
  msg::makeKeyAndVisible(statusWindow_);

  list_ = list;
  outer_ = outer;
  window_ = window;
  appear();
  return {};
}

bool App::isOpen() const {
  auto outer = objc::cast<ui::NavigationController>(outer_);
  if (!outer || !inner_) return false;
  // `inner_` keeps its value after the user goes back, so being set is not enough; the pane is
  // open only while its controller is still on the outer stack.
  const auto& stack = outer->viewControllers();
  return std::find(stack.begin(), stack.end(), objc::cast<ui::ViewController>(inner_)) != stack.end();
}

base::Expected<> App::open() {
  if (auto launched = launch(); !launched) return launched;
  if (isOpen()) return {};
  // As a user gets there: back to the list of Settings, then the entry's row.
  while (objc::cast<ui::NavigationController>(outer_)->viewControllers().size() > 1)
    msg::popViewControllerAnimated(outer_, true);
  auto path = objc::cast<ui::IndexPath>(
      msg::indexPathForSpecifier(list_, objc::cast<SettingsList>(list_)->entrySpecifier));
  auto table = objc::cast<ui::TableView>(msg::table(list_));
  layout();
  paneError_ = "the entry's row is not in the list of Settings";
  if (path && table) table->selectRow(path->section(), path->row());
  layout();
  if (!isOpen()) return base::unexpected(paneError_);
  return {};
}

base::Expected<> App::pushPane() {
  id page = msg::init(msg::alloc(id(bundle_.principalClass)));
  if (!page)
    return base::unexpected(std::string(objc::class_getName(bundle_.principalClass)) + " init gave nil");
  if (objc::cast<ps::ListController>(page)) {
    msg::setBundlePath(page, fnd::string(bundle_.folder));
    // The entry's own cell, as the list of Settings holds it.
    plist::Dictionary item{{"cell", entry_.cell.empty() ? "PSLinkCell" : entry_.cell},
                           {"label", entry_.label},
                           {"detail", std::string(objc::class_getName(bundle_.principalClass))},
                           {"isController", entry_.isController}};
    if (!entry_.icon.empty()) plist::set(item, "icon", entry_.icon);
    msg::setSpecifier(page, ps::specifierFromItem(plist::Value(item), nullptr));
  }
  root_ = page;
  inner_ = msg::initWithRootViewController(msg::alloc(UINavigationController), page);
  msg::pushViewController_animated(outer_, inner_, true);
  return {};
}

// Gives false before launch and when the outer controller does not go back; layout is redone only
// after a move.
bool App::back() {
  auto outer = objc::cast<ui::NavigationController>(outer_);
  if (!outer || !outer->goBack()) return false;
  layout();
  return true;
}

void App::showStatusBar() {
  id colour = ui::statusBarTintColor();
  // The bar is rebuilt only when its colour changes. `statusTime_` is tested too because on the
  // first call a null colour would match the still null `statusColour_` and no bar would be made.
  // A null colour is drawn as black.
  if (!statusTime_ || !(colour == statusColour_)) {
    auto c = objc::cast<ui::Color>(colour);
    for (ui::View* old : objc::cast<ui::View>(statusWindow_)->subviews()) msg::removeFromSuperview(id(old));
    ui::StatusBar bar =
        ui::makeStatusBar(msg::bounds(statusWindow_).size.width, c ? c->rgba() : cg::RGBA{0, 0, 0, 1});
    msg::addSubview(statusWindow_, bar.view);
    statusTime_ = bar.time;
    statusColour_ = colour;
  }
  // Outside the rebuild, so that each layout refreshes the clock even when the colour is
  // unchanged.
  msg::setText(statusTime_, fnd::string(dispatch::device_clock::timeText(dispatch::device_clock::now())));
}

void App::layout() {
  if (!window_) return;
  // The cells of the page on screen show what is stored now, whoever stored it.
  id page = msg::topViewController(outer_);
  if (auto nested = objc::cast<ui::NavigationController>(page)) page = id(nested->topViewController());
  if (auto list = objc::cast<ps::ListController>(page); list && list->table())
    for (int64_t s = 0; s < list->table()->numberOfSections(); ++s)
      for (int64_t r = 0; r < list->table()->numberOfRowsInSection(s); ++r)
        if (auto cell = objc::cast<ps::TableCell>(id(list->table()->cellAt(s, r)))) cell->refreshIfChanged();
  msg::layoutIfNeeded(window_);
  showStatusBar();
}

base::Expected<> App::tap(std::string_view text) {
  if (!outer_) return base::unexpected("Settings is not running");
  layout();
  std::vector<ui::ShownLabel> shown = ui::shownLabels(*ui::Screen::main());
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    if (it->text != text) continue;
    CGPoint centre{it->frame.origin.x + it->frame.size.width / 2,
                   it->frame.origin.y + it->frame.size.height / 2};
    if (ui::touches::down(centre)) ui::touches::up();
    layout();
    return {};
  }
  return base::unexpected("no \"" + std::string(text) + "\" on the screen; it shows " +
                          ui::listedTexts(shown));
}

base::Expected<> App::setValue(std::string_view key, std::string_view text) {
  if (auto opened = open(); !opened) return opened;
  layout();
  std::vector<Ref<ps::Specifier>> candidates;
  if (auto list = objc::cast<fnd::Array>(msg::specifiers(root_)))
    for (const id& item : list->items())
      if (auto s = objc::cast<ps::Specifier>(item); s && s->key() == key) candidates.push_back(s);
  if (candidates.empty())
    return base::unexpected("the preference pane has no cell for \"" + std::string(key) + "\"");

  std::string first;
  for (const auto& specifier : candidates) {
    base::Expected<> done;
    if (specifier->cellType() == ps::CellType::LinkList) {
      done = chooseFromList(specifier, text);
    } else {
      auto path = objc::cast<ui::IndexPath>(msg::indexPathForSpecifier(root_, id(specifier)));
      auto table = objc::cast<ui::TableView>(msg::table(root_));
      auto cell = path && table ? objc::cast<ps::TableCell>(id(table->cellAt(path->section(), path->row())))
                                : nullptr;
      if (cell) {
        cell->refreshCellContentsWithSpecifier(specifier);
        done = cell->edit(text);
      } else {
        done = base::unexpected("the cell for \"" + std::string(key) + "\" is not in the table");
      }
    }
    layout();
    if (done) return {};
    if (first.empty()) first = done.error();
  }
  return base::unexpected(first);
}

base::Expected<> App::chooseFromList(const id& specifierObject, std::string_view text) {
  auto specifier = objc::cast<ps::Specifier>(specifierObject);
  auto values = objc::cast<fnd::Array>(specifier->values());
  auto titles = objc::cast<fnd::Array>(specifier->titles());
  int64_t choice = -1;
  std::string offered;
  for (size_t i = 0; values && titles && i < values->items().size() && i < titles->items().size(); ++i) {
    std::string title = fnd::text(titles->items()[i]).value_or("");
    offered += (offered.empty() ? "" : ", ") + title;
    if (choice < 0 && (title == text || names(text, values->items()[i]))) choice = static_cast<int64_t>(i);
  }
  std::string keyName = "\"" + specifier->key().value_or("") + "\"";
  if (choice < 0)
    return base::unexpected("the list for " + keyName + " offers " + offered + ", not \"" +
                            std::string(text) + "\"");

  // The user taps the list cell, taps the choice on the page that opens, and goes back.
  auto path = objc::cast<ui::IndexPath>(msg::indexPathForSpecifier(root_, specifierObject));
  auto table = objc::cast<ui::TableView>(msg::table(root_));
  if (!path || !table) return base::unexpected("the list cell for " + keyName + " is not in the table");
  table->selectRow(path->section(), path->row());
  id listPage = msg::topViewController(inner_);
  if (listPage == root_ || !objc::cast<ps::ListController>(listPage))
    return base::unexpected("the list cell for " + keyName + " opened no page of choices");
  layout();
  if (auto choices = objc::cast<ui::TableView>(msg::table(listPage))) choices->selectRow(0, choice);
  msg::popViewControllerAnimated(inner_, true);
  layout();
  if (!ps::sameValue(msg::readPreferenceValue(root_, specifierObject), values->items()[choice]))
    return base::unexpected("the choice for " + keyName + " could not be stored");
  return {};
}

// Opens the pane if needed, then taps the right button of the outer bar's top item. False means
// that the pane could not be opened or that there is no such button.
bool App::tapApply() {
  if (!open()) return false;
  layout();
  auto bar = objc::cast<ui::NavigationBar>(msg::navigationBar(outer_));
  auto button = objc::cast<ui::BarButtonItem>(msg::rightBarButtonItem(bar ? bar->topItem() : nullptr));
  if (!button) return false;
  button->tap();
  layout();
  return true;
}

// `y` is the content offset from the top in points and is passed on without clamping here. If the
// pane cannot be opened, the call does nothing and reports nothing.
void App::scroll(double y) {
  if (!open()) return;
  msg::setContentOffset(msg::table(root_), CGPointMake(0, y));
  layout();
}

void App::disappear() {
  // `shown_` keeps the messages paired: a second disappear() without an appear() between them
  // sends nothing. No test of `outer_` is needed, because appear() sets the flag only once it
  // exists.
  if (!shown_) return;
  shown_ = false;
  msg::viewWillDisappear(outer_, false);
  msg::viewDidDisappear(outer_, false);
}

void App::appear() {
  if (shown_ || !outer_) return;
  // Set before any message goes out, so a call to appear() made from within them returns at once.
  // Layout comes between the two messages, so the views have their frames when viewDidAppear
  // arrives.
  shown_ = true;
  msg::viewWillAppear(outer_, false);
  layout();
  msg::viewDidAppear(outer_, false);
}

PaneState App::state() const {
  PaneState state;
  if (!isOpen()) return state;
  state.titleAlpha = msg::alpha(pane::titleLabel(root_));
  state.iconAlpha = msg::alpha(pane::iconView(root_));
  state.offset = msg::contentOffset(msg::table(root_)).y;
  state.banner = msg::frame(pane::headerImageView(root_));
  if (auto bar = objc::cast<ui::NavigationBar>(msg::navigationBar(outer_))) {
    state.barTitleColor = bar->titleColor();
    state.barTintColor = bar->barTintColor();
    state.barTranslucent = bar->isTranslucent();
    state.barHairline = !bar->shadowImage();
  }
  return state;
}

}  // namespace settings
