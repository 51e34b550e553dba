// The Settings app: loading a preference bundle, showing its root page, and driving it.
#include "settings/app.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>

#include "device/paths.h"
#include "plist/property_list.h"
#include "preferences/Preferences.h"
#include "preferences/cells.h"
#include "preferences/controllers.h"
#include "uikit/navigation.h"
#include "uikit/table.h"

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

bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}
std::nullopt_t missing(std::string* error, std::string reason) {
  fail(error, std::move(reason));
  return std::nullopt;
}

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
  std::string digits(text);
  char* end = nullptr;
  double parsed = std::strtod(digits.c_str(), &end);
  return !digits.empty() && end == digits.c_str() + digits.size() && parsed == n->doubleValue();
}

}  // namespace

std::optional<Entry> readEntry(std::string_view name, std::string* error) {
  std::string device = std::string(kEntryFolder) + std::string(name) + ".plist";
  if (!plainName(std::string(name)))
    return missing(error, "no Settings entry can be named \"" + std::string(name) + "\"");
  auto file = plist::readFile(device::hostPath(device));
  auto* root = file ? file->get<plist::Dictionary>() : nullptr;
  const plist::Value* entryValue = root ? plist::find(*root, "entry") : nullptr;
  auto* entry = entryValue ? entryValue->get<plist::Dictionary>() : nullptr;
  if (!entry) return missing(error, device + " is missing or holds no entry");
  Entry result;
  if (const std::string* bundle = textIn(*entry, "bundle")) result.bundle = *bundle;
  if (!plainName(result.bundle)) return missing(error, device + " names no usable bundle");
  if (const std::string* cell = textIn(*entry, "cell")) result.cell = *cell;
  if (const std::string* label = textIn(*entry, "label")) result.label = *label;
  if (const std::string* icon = textIn(*entry, "icon")) result.icon = *icon;
  if (const plist::Value* controller = plist::find(*entry, "isController"))
    if (const bool* b = controller->get<bool>()) result.isController = *b;
  return result;
}

std::optional<Bundle> loadBundle(const Entry& entry, std::string* error) {
  if (!plainName(entry.bundle)) return missing(error, "no bundle can be named \"" + entry.bundle + "\"");
  Bundle bundle;
  bundle.folder = std::string(kBundleFolder) + entry.bundle + ".bundle";
  std::string infoPath = bundle.folder + "/Info.plist";
  auto info = plist::readFile(device::hostPath(infoPath));
  auto* dict = info ? info->get<plist::Dictionary>() : nullptr;
  if (!dict) return missing(error, infoPath + " is missing or unreadable");
  const std::string* principal = textIn(*dict, "NSPrincipalClass");
  if (!principal || principal->empty()) return missing(error, infoPath + " names no NSPrincipalClass");
  const std::string* executable = textIn(*dict, "CFBundleExecutable");
  std::string object = executable ? *executable : entry.bundle;
  if (!plainName(object)) return missing(error, infoPath + " names no usable CFBundleExecutable");
  bundle.executable = bundle.folder + "/" + object;
  if (!dlopen(device::hostPath(bundle.executable).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    const char* reason = dlerror();
    return missing(error, "cannot load " + bundle.executable + ": " + (reason ? reason : "unknown error"));
  }
  bundle.principalClass = objc::objc_getClass(*principal);
  objc::Class viewController = objc::objc_getClass("UIViewController");
  if (!bundle.principalClass || !bundle.principalClass->isSubclassOf(viewController))
    return missing(error, bundle.executable + " defines no page class " + *principal);
  return bundle;
}

bool App::open(std::string* error) {
  if (isOpen()) return true;
  auto entry = readEntry(entryName_, error);
  if (!entry) return false;
  auto loaded = loadBundle(*entry, error);
  if (!loaded) return false;

  id page = msg::init(msg::alloc(id(loaded->principalClass)));
  if (!page) return fail(error, std::string(objc::class_getName(loaded->principalClass)) + " init gave nil");
  if (objc::cast<ps::ListController>(page)) {
    msg::setBundlePath(page, fnd::string(loaded->folder));
    // The entry's own cell, as the list of Settings holds it.
    plist::Dictionary item{{"cell", entry->cell.empty() ? "PSLinkCell" : entry->cell},
                           {"label", entry->label},
                           {"detail", std::string(objc::class_getName(loaded->principalClass))},
                           {"isController", entry->isController}};
    if (!entry->icon.empty()) plist::set(item, "icon", entry->icon);
    msg::setSpecifier(page, ps::specifierFromItem(plist::Value(item), nullptr));
  }
  id inner = msg::initWithRootViewController(msg::alloc(UINavigationController), page);
  id outer = msg::initWithRootViewController(msg::alloc(UINavigationController), inner);
  CGRect screen = msg::bounds(msg::mainScreen(UIScreen));
  id window = msg::initWithFrame(msg::alloc(UIWindow), screen);
  id content = msg::view(outer);
  msg::setFrame(content, msg::bounds(window));
  msg::addSubview(window, content);
  msg::makeKeyAndVisible(window);

  bundle_ = *loaded;
  root_ = page;
  inner_ = inner;
  outer_ = outer;
  window_ = window;
  msg::viewWillAppear(outer_, false);
  layout();
  msg::viewDidAppear(outer_, false);
  return true;
}

void App::layout() {
  msg::layoutIfNeeded(window_);
}

bool App::setValue(std::string_view key, std::string_view text, std::string* error) {
  if (!isOpen()) return fail(error, "the preference pane is not open");
  layout();
  std::vector<Ref<ps::Specifier>> candidates;
  if (auto list = objc::cast<fnd::Array>(msg::specifiers(root_)))
    for (const id& item : list->items())
      if (auto s = objc::cast<ps::Specifier>(item); s && s->key() == key) candidates.push_back(s);
  if (candidates.empty())
    return fail(error, "the preference pane has no cell for \"" + std::string(key) + "\"");

  std::string first;
  for (const auto& specifier : candidates) {
    std::string reason;
    bool done;
    if (specifier->cellType() == ps::CellType::LinkList) {
      done = chooseFromList(specifier, text, &reason);
    } else {
      auto path = objc::cast<ui::IndexPath>(msg::indexPathForSpecifier(root_, id(specifier)));
      auto table = objc::cast<ui::TableView>(msg::table(root_));
      auto cell = path && table ? objc::cast<ps::TableCell>(id(table->cellAt(path->section(), path->row())))
                                : nullptr;
      if (cell) {
        cell->refreshCellContentsWithSpecifier(specifier);
        done = cell->edit(text, &reason);
      } else {
        done = false;
        reason = "the cell for \"" + std::string(key) + "\" is not in the table";
      }
    }
    layout();
    if (done) return true;
    if (first.empty()) first = reason;
  }
  return fail(error, first);
}

bool App::chooseFromList(const id& specifierObject, std::string_view text, std::string* error) {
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
    return fail(error,
                "the list for " + keyName + " offers " + offered + ", not \"" + std::string(text) + "\"");

  // The user taps the list cell, taps the choice on the page that opens, and goes back.
  auto path = objc::cast<ui::IndexPath>(msg::indexPathForSpecifier(root_, specifierObject));
  auto table = objc::cast<ui::TableView>(msg::table(root_));
  if (!path || !table) return fail(error, "the list cell for " + keyName + " is not in the table");
  table->selectRow(path->section(), path->row());
  id listPage = msg::topViewController(inner_);
  if (listPage == root_ || !objc::cast<ps::ListController>(listPage))
    return fail(error, "the list cell for " + keyName + " opened no page of choices");
  layout();
  if (auto choices = objc::cast<ui::TableView>(msg::table(listPage))) choices->selectRow(0, choice);
  msg::popViewControllerAnimated(inner_, true);
  layout();
  if (!ps::sameValue(msg::readPreferenceValue(root_, specifierObject), values->items()[choice]))
    return fail(error, "the choice for " + keyName + " could not be stored");
  return true;
}

bool App::tapApply() {
  if (!isOpen()) return false;
  layout();
  auto bar = objc::cast<ui::NavigationBar>(msg::navigationBar(outer_));
  auto button = objc::cast<ui::BarButtonItem>(msg::rightBarButtonItem(bar ? bar->topItem() : nullptr));
  if (!button) return false;
  button->tap();
  layout();
  return true;
}

void App::scroll(double y) {
  msg::setContentOffset(msg::table(root_), CGPointMake(0, y));
  layout();
}

void App::disappear() {
  msg::viewWillDisappear(outer_, false);
  msg::viewDidDisappear(outer_, false);
}

void App::appear() {
  msg::viewWillAppear(outer_, false);
  layout();
  msg::viewDidAppear(outer_, false);
}

PaneState App::state() const {
  PaneState state;
  state.titleAlpha = msg::alpha(pane::titleLabel(root_));
  state.iconAlpha = msg::alpha(pane::iconView(root_));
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
