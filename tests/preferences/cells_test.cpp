// Settings cells on a list page: a change stores the typed value in the specifier's domain and then posts
// its notification; no change stores and posts nothing; lists open their page of choices; buttons send their
// action to the page.
#include <chrono>
#include <string>
#include <vector>

#include "darwin/notify.h"
#include "foundation/preferences.h"
#include "objc/define.h"
#include "preferences/Preferences.h"
#include "preferences/cells.h"
#include "preferences/controllers.h"
#include "root_fixture.h"
#include "uikit/UIKit.h"
#include "uikit/navigation.h"

namespace {

using objc::id;
using objc::Ref;
using objc::SEL;

// Writes a property list of six settings cells into the test's device root, loads it into a list
// page inside a navigation controller, and edits the cells as a user would. Results are checked on
// both sides: the domain's file is read back from disk, and an observer counts the posts in one
// shared counter. Posts are counted while the main queue runs, so a test waits for them or drains
// the queue before it judges the count. The last test builds a page of its own from a class
// registered at run time, to see which button actions reach it.
constexpr const char* kDomain = "com.example.cells";
constexpr const char* kChanged = "com.example.cells/changed";

class CellsTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    darwin::addObserver(kChanged, [this](const std::string&) { ++posts; });
    using D = plist::Dictionary;
    // The key doubles as the label, and the domain and notification are shared by all items, so a
    // test tells cells apart by key alone.
    auto cell = [](const char* kind, const char* key, plist::Value initial) {
      return D{{"cell", kind},        {"label", key},       {"key", key},
               {"defaults", kDomain}, {"default", initial}, {"PostNotification", kChanged}};
    };
    // The edits below, 7.5, 0 and 2, all lie within this slider's range of 0 to 10.
    D slider = cell("PSSliderCell", "level", 2.0);
    plist::set(slider, "min", 0.0);
    plist::set(slider, "max", 10.0);
    D colour = cell("PSEditTextCell", "tint", "FFBB00");
    plist::set(colour, "format", "hexColor");
    D choice = cell("PSLinkListCell", "mode", "fast");
    // Titles and values pair up by index: the row "Slow" at index 1 stands for the stored value
    // "slow".
    plist::set(choice, "validTitles", plist::Array{"Fast", "Slow"});
    plist::set(choice, "validValues", plist::Array{"fast", "slow"});
    D quiet = cell("PSSwitchCell", "quiet", false);
    plist::remove(quiet, "PostNotification");
    writeFile(std::string(kBundle) + "/root.plist",
              list({cell("PSSwitchCell", "on", false), slider, cell("PSEditTextCell", "name", ""), colour,
                    choice, quiet}));
    page = msg::init(msg::alloc(PSListController));
    // The plist is named only as "root", so the page is given the bundle that holds it before the
    // specifiers are loaded.
    msg::setBundlePath(page, fnd::string(kBundle));
    msg::setSpecifiers(page, msg::loadSpecifiersFromPlistName_target(page, "root"_ns, page));
    nav = msg::initWithRootViewController(msg::alloc(UINavigationController), page);
    msg::layoutIfNeeded(msg::view(nav));
  }
  // Goes from key to specifier to index path to cell on each call, so a test always works with the
  // cell the table has for that row now.
  Ref<ps::TableCell> cell(const char* key) {
    id path = msg::indexPathForSpecifier(page, msg::specifierForID(page, fnd::string(key)));
    return objc::cast<ps::TableCell>(msg::cellForRowAtIndexPath(msg::table(page), path));
  }
  // Reads the file itself instead of asking the preferences functions, so it proves what reached
  // the disk. A missing file, a root that is not a dictionary and an absent key all give nullopt.
  std::optional<plist::Value> stored(const char* key) {
    auto file = plist::readFile(fnd::preferences::fileOf(kDomain));
    auto* dict = file ? file->get<plist::Dictionary>() : nullptr;
    const plist::Value* v = dict ? plist::find(*dict, key) : nullptr;
    return v ? std::optional<plist::Value>(*v) : std::nullopt;
  }
  // Returns as soon as the count is at least `n`, so it does not notice surplus posts; tests that
  // need an exact count also compare `posts`.
  bool waitForPosts(int n) {
    return dispatch::main::runUntil([&] { return posts >= n; }, std::chrono::seconds(10));
  }
  id page, nav;
  int posts = 0;
};

TEST_F(CellsTest, AChangeStoresTheTypedValueKeepingTheDomainsOtherKeysThenPosts) {
  // Written before the first edit, so an edit that replaced the whole file instead of merging into
  // it would lose this key.
  ASSERT_TRUE(fnd::preferences::write(kDomain, "other", fnd::string("kept")));
  struct Case {
    const char* key;
    const char* text;
    plist::Value expected;
  };
  // Each text differs from the value its cell holds at that moment, as an unchanged value would
  // post nothing: "level" goes from 2.0 to 7.5 to 0.0. The "0" must still be stored as a
  // floating-point number.
  const Case cases[] = {
      {"on", "true", true},
      {"level", "7.5", 7.5},
      {"level", "0", 0.0},
      {"name", "hello", "hello"},
      {"tint", "#00FF0080", "#00FF0080"},
  };
  int expectedPosts = 0;
  for (const Case& c : cases) {
    base::Expected<> error;
    ASSERT_TRUE((error = cell(c.key)->edit(c.text))) << c.key << ": " << error.error();
    auto value = stored(c.key);
    ASSERT_TRUE(value) << c.key;
    // Compares which kind of value is held before the value itself, so a number stored as text,
    // say, is reported as a wrong type.
    EXPECT_EQ(value->content.index(), c.expected.content.index()) << c.key << ": wrong type";
    EXPECT_EQ(*value, c.expected) << c.key;
    EXPECT_TRUE(waitForPosts(++expectedPosts)) << c.key << ": no notification";
    EXPECT_TRUE(ps::sameValue(cell(c.key)->value(), fnd::preferences::objectFromValue(c.expected)))
        << c.key << " shows it";
  }
  EXPECT_EQ(stored("other"), plist::Value("kept"));
}

TEST_F(CellsTest, NoChangeStoresAndPostsNothingAndACellWithoutANotificationPostsNothing) {
  base::Expected<> error;
  // Equal to the defaults shown: nothing happens.
  ASSERT_TRUE((error = cell("on")->edit("false"))) << error.error();
  ASSERT_TRUE((error = cell("level")->edit("2"))) << error.error();
  // Runs whatever is queued, so a post made by mistake would be counted before the check for zero.
  dispatch::main::drain();
  // Checks for the file and not for the keys: an unchanged value must not cause even an empty
  // write.
  EXPECT_FALSE(std::filesystem::exists(fnd::preferences::fileOf(kDomain)));
  EXPECT_EQ(posts, 0);

  // A stored value of another kind is not the same value: the edit stores the cell's own kind.
  ASSERT_TRUE(fnd::preferences::write(kDomain, "level", fnd::number(int64_t{2})));
  // The integer 2 was written behind the cell's back, so the cell has to read its value again.
  // Only then does the edit compare the integer 2 with its own 2.0 and find a difference.
  cell("level")->refreshCellContentsWithSpecifier(nullptr);
  ASSERT_TRUE((error = cell("level")->edit("2"))) << error.error();
  EXPECT_EQ(stored("level"), plist::Value(2.0));
  ASSERT_TRUE(waitForPosts(1));

  ASSERT_TRUE((error = cell("quiet")->edit("true"))) << error.error();
  EXPECT_EQ(stored("quiet"), plist::Value(true));
  dispatch::main::drain();
  EXPECT_EQ(posts, 1) << "the quiet switch names no notification";
}

TEST_F(CellsTest, AListCellOpensItsChoicesAndTheTappedOneIsStored) {
  // No window presents the controller here, so the appearance calls are sent by hand.
  msg::viewWillAppear(nav, false);
  msg::viewDidAppear(nav, false);
  id path = msg::indexPathForSpecifier(page, msg::specifierForID(page, "mode"_ns));
  EXPECT_EQ(fnd::text(msg::text(msg::detailTextLabel(msg::cellForRowAtIndexPath(msg::table(page), path)))),
            "Fast")
      << "the title of the value shown";
  objc::cast<ui::TableView>(msg::table(page))->selectRow(msg::section(path), msg::row(path));

  id choices = msg::topViewController(nav);
  ASSERT_NE(choices, page);
  // The item names no detail class of its own, so the platform's list page is expected.
  ASSERT_TRUE(msg::isKindOfClass(choices, PSListItemsController));
  EXPECT_EQ(fnd::text(msg::title(msg::navigationItem(choices))), "mode");
  msg::layoutIfNeeded(msg::view(nav));
  auto table = objc::cast<ui::TableView>(msg::table(choices));
  ASSERT_EQ(table->numberOfRowsInSection(0), 2);
  // Reads the marks from the table's cells on each call, so the same check serves before and after
  // the tap.
  auto checked = [&] {
    std::vector<bool> marks;
    for (int r = 0; r < 2; ++r)
      marks.push_back(objc::cast<ps::ListItemCell>(id(table->cellAt(0, r)))->isChecked());
    return marks;
  };
  EXPECT_EQ(checked(), (std::vector<bool>{true, false}));

  table->selectRow(0, 1);
  EXPECT_EQ(stored("mode"), plist::Value("slow"));
  EXPECT_TRUE(waitForPosts(1));
  EXPECT_EQ(checked(), (std::vector<bool>{false, true}));
  table->selectRow(0, 1);
  dispatch::main::drain();
  EXPECT_EQ(posts, 1) << "the value already stored";
}

// Kept outside the test because method implementations are plain functions and cannot capture a
// local.
std::vector<std::string> presses;
void press(id, SEL, id specifier) {
  presses.push_back(fnd::text(msg::name(specifier)).value_or("?"));
}
// Takes two arguments after the selector, where a button passes one. It records its call, so being
// called at all would fail the final comparison.
id wrongShape(id, SEL, id, id) {
  presses.push_back("wrong shape");
  return nullptr;
}

TEST_F(CellsTest, AButtonSendsItsActionToThePageWhenThePageTakesIt) {
  objc::Class pageClass = objc::objc_registerClass("CellsTestPage", PSListController);
  // The type string describes the method: returns void, takes self, the selector and one object.
  // The second method's "@@:@@" returns an object and takes two.
  objc::class_addMethod(pageClass, objc::sel_registerName("press:"), reinterpret_cast<objc::IMP>(&press),
                        "v@:@");
  objc::class_addMethod(pageClass, objc::sel_registerName("twoArguments:with:"),
                        reinterpret_cast<objc::IMP>(&wrongShape), "@@:@@");
  using D = plist::Dictionary;
  writeFile(std::string(kBundle) + "/buttons.plist",
            list({D{{"cell", "PSButtonCell"}, {"label", "Press"}, {"action", "press:"}},
                  D{{"cell", "PSButtonCell"}, {"label", "Unknown"}, {"action", "nothing:"}},
                  D{{"cell", "PSButtonCell"}, {"label", "Wrong"}, {"action", "twoArguments:with:"}}}));
  id buttons = msg::init(msg::alloc(id(pageClass)));
  msg::setBundlePath(buttons, fnd::string(kBundle));
  msg::setSpecifiers(buttons, msg::loadSpecifiersFromPlistName_target(buttons, "buttons"_ns, buttons));
  msg::layoutIfNeeded(msg::view(buttons));
  auto table = objc::cast<ui::TableView>(msg::table(buttons));
  // Taps all three rows. "nothing:" has no method on the page and "twoArguments:with:" has the
  // wrong shape, so only the first tap may leave a record.
  for (int r = 0; r < 3; ++r) table->selectRow(0, r);
  EXPECT_EQ(presses, std::vector<std::string>{"Press"});
}

}  // namespace
