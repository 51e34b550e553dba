// The list of Settings: the app's root page. Its rows are specifiers made here (list.cpp): a few system rows,
// each opening an empty page of its name, then the Settings entry's row, which calls `openEntry` in place of
// opening a page. Above the rows, the large title "Settings" in the list's content, which the bar takes over
// once it has scrolled under it; each time the list is about to appear it gives the bar Settings' own look
// back (default bar, dark title, blue controls), whatever the page before it did.
#pragma once

#include <functional>
#include <string>

#include "objc/object.h"
#include "preferences/controllers.h"

namespace settings {

class SettingsList : public ps::ListController {
 public:
  std::function<void()> openEntry;  // set by the App
  objc::id entrySpecifier;

  objc::id cellForRowAtIndexPath(const objc::id& table, const objc::id& indexPath);
  void didSelectRowAtIndexPath(const objc::id& table, const objc::id& indexPath);
  void viewDidLoad();
  void scrollViewDidScroll(const objc::id& scrollView);
  void viewWillAppear(bool animated);

  static constexpr double kLargeTitle = 52;
};

// A new list of Settings (its class registered on first use) whose entry row shows `label`, `icon` (nil for
// none) and `detail`.
objc::Ref<SettingsList> makeSettingsList(const std::string& label, const objc::id& icon,
                                         const std::string& detail);

}  // namespace settings
