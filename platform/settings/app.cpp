// The Settings app: loading a preference bundle, showing its root page, and driving it.
#include "settings/app.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "base/numbers.h"
#include "device/paths.h"
#include "dispatch/device_clock.h"
#include "objc/define.h"
#include "plist/property_list.h"
#include "preferences/Preferences.h"
#include "preferences/cells.h"
#include "preferences/controllers.h"
#include "uikit/UIKit.h"
#include "uikit/navigation.h"
#include "uikit/shapes.h"
#include "uikit/shown_labels.h"
#include "uikit/status_bar.h"
#include "uikit/table.h"
#include "uikit/touch.h"

namespace settings {
namespace {

using objc::id;
using objc::Ref;

// What the Settings app reads of a root page: the properties that show its title, icon and banner.
namespace pane {
inline constexpr objc::Message<"titleLabel", id()> titleLabel;
inline constexpr objc::Message<"iconView", id()> iconView;
inline constexpr objc::Message<"headerImageView", id()> headerImageView;
}  // namespace pane

// Names that become one component of a device path.
bool plainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos && name.front() != '.' &&
         name.find('\0') == std::string::npos;
}

const std::string* textIn(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* v = plist::find(dict, key);
  return v ? v->get<std::string>() : nullptr;
}

// Whether `text` names `value`: its text, "true"/"false" for a boolean, or the same number.
bool names(std::string_view text, const id& value) {
  if (auto s = fnd::text(value)) return *s == text;
  auto n = objc::cast<fnd::Number>(value);
  if (!n) return false;
  if (n->isBool()) return text == (n->boolValue() ? "true" : "false");
  auto parsed = base::finiteNumber(text);
  return parsed && *parsed == n->doubleValue();
}

// The icon of a system row: a rounded square in its colour with a white mark, 29 points.
enum class Mark { Gear, Letters, Flower };
id systemIcon(cg::RGBA colour, Mark mark) {
  using namespace ui::shapes;
  return picture({29, 29}, ui::Screen::main()->scale(), [colour, mark](cg::Bitmap& b, double s) {
    fill(b, colour, roundedRect(0, 0, 29 * s, 29 * s, 6.5 * s));
    const cg::RGBA white{1, 1, 1, 1};
    switch (mark) {
      case Mark::Gear:
        for (int i = 0; i < 8; ++i) {
          double a = i * 3.14159265 / 4;
          fill(b, white,
               segment(14.5 * s, 14.5 * s, (14.5 + 9 * std::cos(a)) * s, (14.5 + 9 * std::sin(a)) * s,
                       3.4 * s));
        }
        fill(b, white, circle(14.5 * s, 14.5 * s, 7 * s));
        erase(b, circle(14.5 * s, 14.5 * s, 3.2 * s));
        fill(b, colour, circle(14.5 * s, 14.5 * s, 3.2 * s));
        break;
      case Mark::Letters:
        fill(b, white, segment(7 * s, 21 * s, 11.5 * s, 8 * s, 2.2 * s));
        fill(b, white, segment(11.5 * s, 8 * s, 16 * s, 21 * s, 2.2 * s));
        fill(b, white, segment(16 * s, 21 * s, 19 * s, 13 * s, 1.8 * s));
        fill(b, white, segment(19 * s, 13 * s, 22 * s, 21 * s, 1.8 * s));
        break;
      case Mark::Flower:
        for (int i = 0; i < 6; ++i) {
          double a = i * 3.14159265 / 3;
          fill(b, {1, 1, 1, 0.85},
               circle((14.5 + 5.5 * std::cos(a)) * s, (14.5 + 5.5 * std::sin(a)) * s, 3.6 * s));
        }
        fill(b, white, circle(14.5 * s, 14.5 * s, 3 * s));
        break;
    }
  });
}

// The list of Settings: rows from specifiers made here, the entry's row opening the bundle's page through
// the app, the others opening a page of their own.
class SettingsList : public ps::ListController {
 public:
  std::function<void()> openEntry;  // set by the App
  id entrySpecifier;

  id cellForRowAtIndexPath(const id& table, const id& indexPath) {
    id cell = ListController::cellForRowAtIndexPath(table, indexPath);
    auto specifier = objc::cast<ps::Specifier>(msg::specifierAtIndexPath(id(this), indexPath));
    if (auto row = objc::cast<ui::TableViewCell>(cell); row && specifier)
      row->imageView()->setImage(objc::cast<ui::Image>(specifier->property("iconImage")));
    return cell;
  }
  void didSelectRowAtIndexPath(const id& table, const id& indexPath) {
    id specifier = msg::specifierAtIndexPath(id(this), indexPath);
    if (specifier && specifier == entrySpecifier) {
      if (openEntry) openEntry();
      return;
    }
    ListController::didSelectRowAtIndexPath(table, indexPath);
  }
  // The large title over the list, in its content: the bar shows the title once it has scrolled under it.
  void viewDidLoad() {
    ListController::viewDidLoad();
    double width = ui::Screen::main()->bounds().size.width;
    auto header = objc::make<ui::View>();
    header->setFrame(CGRectMake(0, 0, width, kLargeTitle));
    auto title = objc::make<ui::Label>();
    title->setText(fnd::string("Settings"));
    title->setFont(objc::make<ui::Font>(34.0, UIFontWeightBold));
    title->setFrame(CGRectMake(16, 0, width - 32, kLargeTitle));
    header->addSubview(title);
    if (auto list = table()) list->setTableHeaderView(header);
    scrollViewDidScroll(id(table()));
  }
  void scrollViewDidScroll(const id& scrollView) {
    auto item = objc::cast<ui::NavigationItem>(msg::navigationItem(id(this)));
    if (item) item->setTitleInContent(msg::contentOffset(scrollView).y < kLargeTitle - 8);
  }
  static constexpr double kLargeTitle = 52;

  // Settings' own look, whatever the page shown before it did to the bar.
  void viewWillAppear(bool animated) {
    ListController::viewWillAppear(animated);
    id bar = msg::navigationBar(msg::navigationController(id(this)));
    msg::setBarTintColor(bar, nullptr);
    msg::setShadowImage(bar, nullptr);
    msg::setTintColor(bar, nullptr);
    msg::setTranslucent(bar, true);
    msg::setTitleTextAttributes(
        bar, NSDictionaryLiteral({{NSForegroundColorAttributeName, msg::blackColor(UIColor)}}));
    msg::setTintColor(id(table()), nullptr);
    ui::setStatusBarTintColor(nullptr);
  }
};

void registerSettingsList() {
  static const bool registered = [] {
    objc::ClassBuilder<SettingsList>("SettingsListController", PSListController)
        .method<&SettingsList::cellForRowAtIndexPath>(msg::tableView_cellForRowAtIndexPath)
        .method<&SettingsList::didSelectRowAtIndexPath>(msg::tableView_didSelectRowAtIndexPath)
        .method<&SettingsList::viewWillAppear>(msg::viewWillAppear)
        .method<&SettingsList::viewDidLoad>(msg::viewDidLoad)
        .method<&SettingsList::scrollViewDidScroll>(msg::scrollViewDidScroll);
    return true;
  }();
  (void)registered;
}

id rowSpecifier(const std::string& label, const std::string& detail, const id& icon, const id& target) {
  plist::Dictionary item{{"cell", "PSLinkCell"}, {"label", label}, {"detail", detail}};
  auto specifier = ps::specifierFromItem(plist::Value(item), target);
  if (icon) specifier->setPropertyForKey(icon, fnd::string("iconImage"));
  return specifier;
}

id groupSpecifier() {
  return ps::specifierFromItem(plist::Value(plist::Dictionary{{"cell", "PSGroupCell"}}), nullptr);
}

}  // namespace

base::Expected<Entry> readEntry(std::string_view name) {
  std::string device = std::string(kEntryFolder) + std::string(name) + ".plist";
  if (!plainName(std::string(name)))
    return base::unexpected("no Settings entry can be named \"" + std::string(name) + "\"");
  auto file = plist::readFile(device::hostPath(device));
  auto* root = file ? file->get<plist::Dictionary>() : nullptr;
  const plist::Value* entryValue = root ? plist::find(*root, "entry") : nullptr;
  auto* entry = entryValue ? entryValue->get<plist::Dictionary>() : nullptr;
  if (!entry) return base::unexpected(device + " is missing or holds no entry");
  Entry result;
  if (const std::string* bundle = textIn(*entry, "bundle")) result.bundle = *bundle;
  if (!plainName(result.bundle)) return base::unexpected(device + " names no usable bundle");
  if (const std::string* cell = textIn(*entry, "cell")) result.cell = *cell;
  if (const std::string* label = textIn(*entry, "label")) result.label = *label;
  if (const std::string* icon = textIn(*entry, "icon")) result.icon = *icon;
  if (const plist::Value* controller = plist::find(*entry, "isController"))
    if (const bool* b = controller->get<bool>()) result.isController = *b;
  return result;
}

base::Expected<Bundle> loadBundle(const Entry& entry) {
  if (!plainName(entry.bundle)) return base::unexpected("no bundle can be named \"" + entry.bundle + "\"");
  Bundle bundle;
  bundle.folder = std::string(kBundleFolder) + entry.bundle + ".bundle";
  std::string infoPath = bundle.folder + "/Info.plist";
  auto info = plist::readFile(device::hostPath(infoPath));
  auto* dict = info ? info->get<plist::Dictionary>() : nullptr;
  if (!dict) return base::unexpected(infoPath + " is missing or unreadable");
  const std::string* principal = textIn(*dict, "NSPrincipalClass");
  if (!principal || principal->empty()) return base::unexpected(infoPath + " names no NSPrincipalClass");
  const std::string* executable = textIn(*dict, "CFBundleExecutable");
  std::string object = executable ? *executable : entry.bundle;
  if (!plainName(object)) return base::unexpected(infoPath + " names no usable CFBundleExecutable");
  bundle.executable = bundle.folder + "/" + object;
  if (!dlopen(device::hostPath(bundle.executable).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    const char* reason = dlerror();
    return base::unexpected("cannot load " + bundle.executable + ": " + (reason ? reason : "unknown error"));
  }
  bundle.principalClass = objc::objc_getClass(*principal);
  objc::Class viewController = objc::objc_getClass("UIViewController");
  if (!bundle.principalClass || !bundle.principalClass->isSubclassOf(viewController))
    return base::unexpected(bundle.executable + " defines no page class " + *principal);
  return bundle;
}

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
  registerSettingsList();

  id list = msg::init(msg::alloc(objc::objc_getClass("SettingsListController")));
  auto* settingsList = objc::cast<SettingsList>(list).get();
  msg::setTitle(list, fnd::string("Settings"));
  id entryIcon = entry_.icon.empty()
                     ? id()
                     : msg::imageWithContentsOfFile(UIImage, fnd::string(bundle_.folder + "/" + entry_.icon));
  id entryRow = rowSpecifier(entry_.label, objc::class_getName(bundle_.principalClass), entryIcon, list);
  settingsList->entrySpecifier = entryRow;
  settingsList->openEntry = [this] {
    auto pushed = pushPane();
    paneError_ = pushed ? std::string() : pushed.error();
  };
  settingsList->setSpecifiers(NSArrayLiteral({
      groupSpecifier(),
      rowSpecifier("General", "PSListController", systemIcon({0.56, 0.56, 0.58, 1}, Mark::Gear), list),
      rowSpecifier("Display & Brightness", "PSListController", systemIcon({0.0, 0.48, 1.0, 1}, Mark::Letters),
                   list),
      rowSpecifier("Wallpaper", "PSListController", systemIcon({0.2, 0.67, 0.86, 1}, Mark::Flower), list),
      groupSpecifier(),
      entryRow,
  }));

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

bool App::back() {
  auto outer = objc::cast<ui::NavigationController>(outer_);
  if (!outer || !outer->goBack()) return false;
  layout();
  return true;
}

void App::showStatusBar() {
  id colour = ui::statusBarTintColor();
  if (!statusTime_ || !(colour == statusColour_)) {
    auto c = objc::cast<ui::Color>(colour);
    for (ui::View* old : objc::cast<ui::View>(statusWindow_)->subviews()) msg::removeFromSuperview(id(old));
    ui::StatusBar bar =
        ui::makeStatusBar(msg::bounds(statusWindow_).size.width, c ? c->rgba() : cg::RGBA{0, 0, 0, 1});
    msg::addSubview(statusWindow_, bar.view);
    statusTime_ = bar.time;
    statusColour_ = colour;
  }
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

void App::scroll(double y) {
  if (!open()) return;
  msg::setContentOffset(msg::table(root_), CGPointMake(0, y));
  layout();
}

void App::disappear() {
  if (!shown_) return;
  shown_ = false;
  msg::viewWillDisappear(outer_, false);
  msg::viewDidDisappear(outer_, false);
}

void App::appear() {
  if (shown_ || !outer_) return;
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
