// The list of Settings: its rows, their icons, its title and the bar's look.
#include "list.h"

#include <cmath>

#include "foundation/objects.h"
#include "objc/define.h"
#include "plist/property_list.h"
#include "preferences/Preferences.h"
#include "uikit/UIKit.h"
#include "uikit/navigation.h"
#include "uikit/shapes.h"
#include "uikit/status_bar.h"
#include "uikit/table.h"

namespace settings {
namespace {

using objc::id;

// The icon of a system row: a rounded square in its colour with a white mark, 29 points.
enum class Mark { Gear, Letters, Flower };
// The drawing is laid out in points and multiplied by `s`, so the marks keep their proportions at
// whatever scale is passed in. At 2 the square is 58 pixels across with corners of 13.
id systemIcon(cg::RGBA colour, Mark mark) {
  using namespace ui::shapes;
  return picture({29, 29}, ui::Screen::main()->scale(), [colour, mark](cg::Bitmap& b, double s) {
    fill(b, colour, roundedRect(0, 0, 29 * s, 29 * s, 6.5 * s));
    const cg::RGBA white{1, 1, 1, 1};
    switch (mark) {
      case Mark::Gear:
        // Eight teeth, 45 degrees apart, each a stroke from the centre to 9 points out. The disc
        // of radius 7 covers their inner part, so their centre lines reach 2 points past it.
        for (int i = 0; i < 8; ++i) {
          double a = i * 3.14159265 / 4;
          fill(b, white,
               segment(14.5 * s, 14.5 * s, (14.5 + 9 * std::cos(a)) * s, (14.5 + 9 * std::sin(a)) * s,
                       3.4 * s));
        }
        fill(b, white, circle(14.5 * s, 14.5 * s, 7 * s));
        // The hole is cut right through the icon, so it is filled again with the square's colour;
        // otherwise whatever lies behind the icon would show through.
        erase(b, circle(14.5 * s, 14.5 * s, 3.2 * s));
        fill(b, colour, circle(14.5 * s, 14.5 * s, 3.2 * s));
        break;
      case Mark::Letters:
        // A tall peak with its top at 8 and a lower one with its top at 13; both stand on the line
        // at 21 and share the foot at x = 16.
        fill(b, white, segment(7 * s, 21 * s, 11.5 * s, 8 * s, 2.2 * s));
        fill(b, white, segment(11.5 * s, 8 * s, 16 * s, 21 * s, 2.2 * s));
        fill(b, white, segment(16 * s, 21 * s, 19 * s, 13 * s, 1.8 * s));
        fill(b, white, segment(19 * s, 13 * s, 22 * s, 21 * s, 1.8 * s));
        break;
      case Mark::Flower:
        // Petal centres lie 5.5 points from the middle and as far from each other, so circles of
        // radius 3.6 overlap. They reach in to 1.9 points, and the disc of radius 3 closes the gap
        // left there.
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

id rowSpecifier(const std::string& label, const std::string& detail, const id& icon, const id& target) {
  plist::Dictionary item{{"cell", "PSLinkCell"}, {"label", label}, {"detail", detail}};
  auto specifier = ps::specifierFromItem(plist::Value(item), target);
  // The icon is an object and not a plist value, so it is added after the specifier is made.
  // `cellForRowAtIndexPath` reads it back under the same key.
  if (icon) specifier->setPropertyForKey(icon, fnd::string("iconImage"));
  return specifier;
}

id groupSpecifier() {
  return ps::specifierFromItem(plist::Value(plist::Dictionary{{"cell", "PSGroupCell"}}), nullptr);
}

void registerSettingsList() {
  // The static's initialiser runs once however many lists are made, so the class is not registered
  // twice.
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

}  // namespace

id SettingsList::cellForRowAtIndexPath(const id& table, const id& indexPath) {
  id cell = ListController::cellForRowAtIndexPath(table, indexPath);
  auto specifier = objc::cast<ps::Specifier>(msg::specifierAtIndexPath(id(this), indexPath));
  // The image is set even when the row has no icon, so a reused cell does not keep the picture of
  // the row it showed before.
  if (auto row = objc::cast<ui::TableViewCell>(cell); row && specifier)
    row->imageView()->setImage(objc::cast<ui::Image>(specifier->property("iconImage")));
  return cell;
}

void SettingsList::didSelectRowAtIndexPath(const id& table, const id& indexPath) {
  id specifier = msg::specifierAtIndexPath(id(this), indexPath);
  // The row is known by the identity of its specifier, not by its label or position. The null test
  // keeps an index path without a specifier from matching an `entrySpecifier` that is not set yet.
  if (specifier && specifier == entrySpecifier) {
    // With no `openEntry` the tap does nothing, and it still does not fall through to opening a
    // page.
    if (openEntry) openEntry();
    return;
  }
  ListController::didSelectRowAtIndexPath(table, indexPath);
}

void SettingsList::viewDidLoad() {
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
  // No scroll has happened yet, so the bar's title is put in its first state by hand.
  scrollViewDidScroll(id(table()));
}

void SettingsList::scrollViewDidScroll(const id& scrollView) {
  auto item = objc::cast<ui::NavigationItem>(msg::navigationItem(id(this)));
  // The bar takes the title over at an offset of 44 (52 - 8), just before the header has wholly
  // gone; at 43 the title still belongs to the content.
  if (item) item->setTitleInContent(msg::contentOffset(scrollView).y < kLargeTitle - 8);
}

void SettingsList::viewWillAppear(bool animated) {
  ListController::viewWillAppear(animated);
  id bar = msg::navigationBar(msg::navigationController(id(this)));
  // The bar belongs to the navigation controller and is shared by its pages, so what another page
  // set on it would stay. Null puts each of these back to its default.
  msg::setBarTintColor(bar, nullptr);
  msg::setShadowImage(bar, nullptr);
  msg::setTintColor(bar, nullptr);
  msg::setTranslucent(bar, true);
  msg::setTitleTextAttributes(
      bar, NSDictionaryLiteral({{NSForegroundColorAttributeName, msg::blackColor(UIColor)}}));
  msg::setTintColor(id(table()), nullptr);
  ui::setStatusBarTintColor(nullptr);
}

objc::Ref<SettingsList> makeSettingsList(const std::string& label, const id& icon,
                                         const std::string& detail) {
  registerSettingsList();
  id list = msg::init(msg::alloc(objc::objc_getClass("SettingsListController")));
  auto settingsList = objc::cast<SettingsList>(list);
  msg::setTitle(list, fnd::string("Settings"));
  // Kept in a variable because the same object must go both into `entrySpecifier` and into the
  // array; `didSelectRowAtIndexPath` compares the two.
  id entryRow = rowSpecifier(label, detail, icon, list);
  settingsList->entrySpecifier = entryRow;
  settingsList->setSpecifiers(NSArrayLiteral({
      groupSpecifier(),
      rowSpecifier("General", "PSListController", systemIcon({0.56, 0.56, 0.58, 1}, Mark::Gear), list),
      rowSpecifier("Display & Brightness", "PSListController", systemIcon({0.0, 0.48, 1.0, 1}, Mark::Letters),
                   list),
      rowSpecifier("Wallpaper", "PSListController", systemIcon({0.2, 0.67, 0.86, 1}, Mark::Flower), list),
      groupSpecifier(),
      entryRow,
  }));
  return settingsList;
}

}  // namespace settings
