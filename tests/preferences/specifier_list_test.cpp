// Specifier lists read from a page's bundle folder: bad lists give no cells, bad items are skipped and the
// rest kept, and groups make the sections of the table.
#include <string>
#include <vector>

#include "objc/define.h"
#include "preferences/Preferences.h"
#include "preferences/controllers.h"
#include "preferences/specifiers.h"
#include "root_fixture.h"
#include "uikit/UIKit.h"

namespace {

using objc::id;

// Loads specifier lists from files written into a test bundle and checks which specifiers come
// out. Two tests need only a page with a bundle path: each writes root.plist, loads it by name and
// compares the result, either null for a list refused as a whole or the labels of the items kept.
// The third gives the loaded specifiers to the page and lays out its table, to check how groups
// divide the rows and how specifiers, index paths and cells map to each other.
class SpecifierListTest : public RootTest {
 protected:
  // Sets the bundle path but writes no list, so each test has to put its root.plist in place
  // before it loads.
  void SetUp() override {
    RootTest::SetUp();
    page = msg::init(msg::alloc(PSListController));
    msg::setBundlePath(page, fnd::string(kBundle));
  }
  // The page is both the one that loads and the target handed to the specifiers.
  id load(const std::string& name) {
    return msg::loadSpecifiersFromPlistName_target(page, fnd::string(name), page);
  }
  // The labels of the specifiers, in order.
  static std::vector<std::string> labels(const id& specifiers) {
    // A null or non-array argument leaves this empty, and a specifier without a name is entered as
    // "(group)".
    std::vector<std::string> found;
    if (auto list = objc::cast<fnd::Array>(specifiers))
      for (const id& item : list->items()) found.push_back(fnd::text(msg::name(item)).value_or("(group)"));
    return found;
  }
  id page;
};

TEST_F(SpecifierListTest, ABadListGivesNoCellsAtAll) {
  // Well formed, with an array under items, so the 70 nested levels are the only reason to refuse
  // it.
  std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>items</key>";
  for (int i = 0; i < 70; ++i) deep += "<array>";
  for (int i = 0; i < 70; ++i) deep += "</array>";
  deep += "</dict></plist>";
  // A valid list with two uses: its first half is the truncated case, and the whole of it is the
  // control after the loop.
  std::string good = list({plist::Dictionary{{"cell", "PSSwitchCell"}, {"label", "On"}, {"key", "on"}}});
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nothing: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"an empty file", ""},
      {"not a property list", "items = (on);"},
      {"half a list", good.substr(0, good.size() / 2)},
      {"a top-level array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
      {"no items",
       "<?xml version=\"1.0\"?><plist "
       "version=\"1.0\"><dict><key>title</key><string>x</string></dict></plist>"},
      {"items that are not an array",
       "<?xml version=\"1.0\"?><plist "
       "version=\"1.0\"><dict><key>items</key><string>x</string></dict></plist>"},
      {"nesting too deep to read", deep},
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, otherwise the row without bytes would read a leftover. The
    // optional is what separates a missing file from an empty one.
    std::filesystem::remove(device::hostPath(std::string(kBundle) + "/root.plist"));
    if (c.bytes) writeFile(std::string(kBundle) + "/root.plist", *c.bytes);
    // A refused list is null, not an empty array.
    EXPECT_EQ(load("root"), nullptr) << c.what;
  }
  // Shows that the same page and file name do load once the content is good, so the nulls above
  // came from the content. The file also has to stay in place for the names tried next.
  writeFile(std::string(kBundle) + "/root.plist", good);
  EXPECT_EQ(labels(load("root")), std::vector<std::string>{"On"}) << "the same list, readable";
  // The second name leads back to the good root.plist just written, so a loader that simply joined
  // the path would find it. The refusal has to come from the name itself.
  for (const char* name : {"", "../Test.bundle/root", ".root", "sub/root"})
    EXPECT_EQ(load(name), nullptr) << "a list named \"" << name << "\" is not one of the bundle's";
}

TEST_F(SpecifierListTest, ItemsThatCannotMakeACellAreSkippedAndTheRestKept) {
  using D = plist::Dictionary;
  // Each label says what is wrong with its item or that it is kept. Bad items stand between good
  // ones, so a loader that stopped at the first bad one would lose the later ones. The kept slider
  // mixes an integer minimum with a double maximum, since either kind of number will do. NSString
  // is a class that exists but is not a page, which is a different failure from a name with no
  // class.
  const plist::Array items = {
      D{{"cell", "PSGroupCell"}},
      D{{"cell", "PSSwitchCell"}, {"label", "kept switch"}, {"key", "a"}},
      D{{"cell", "PSSwitchCell"}, {"label", "no key"}},
      D{{"cell", "PSSwitchCell"}, {"label", "empty key"}, {"key", ""}},
      D{{"cell", "PSSwitchCell"}, {"label", "key not text"}, {"key", 3}},
      D{{"cell", "PSTimeMachineCell"}, {"label", "unknown kind"}, {"key", "b"}},
      D{{"label", "no kind"}, {"key", "b"}},
      plist::Value("a string, not an item"),
      D{{"cell", "PSSwitchCell"}, {"label", 12}, {"key", "c"}},
      D{{"cell", "PSSliderCell"}, {"label", "empty range"}, {"key", "d"}, {"min", 1.0}, {"max", 0.0}},
      D{{"cell", "PSSliderCell"}, {"label", "range not numbers"}, {"key", "d"}, {"min", "0"}},
      D{{"cell", "PSSliderCell"}, {"label", "kept slider"}, {"key", "d"}, {"min", int64_t{0}}, {"max", 10.0}},
      D{{"cell", "PSLinkListCell"},
        {"label", "unpaired"},
        {"key", "e"},
        {"validTitles", plist::Array{"A", "B"}},
        {"validValues", plist::Array{1}}},
      D{{"cell", "PSLinkListCell"},
        {"label", "no such page"},
        {"key", "e"},
        {"detail", "NoSuchController"},
        {"validTitles", plist::Array{"A"}},
        {"validValues", plist::Array{1}}},
      D{{"cell", "PSLinkListCell"},
        {"label", "not a page"},
        {"key", "e"},
        {"detail", "NSString"},
        {"validTitles", plist::Array{"A"}},
        {"validValues", plist::Array{1}}},
      D{{"cell", "PSLinkListCell"},
        {"label", "kept list"},
        {"key", "e"},
        {"validTitles", plist::Array{"A", "B"}},
        {"validValues", plist::Array{1, 2}}},
      D{{"cell", "PSLinkCell"}, {"label", "link without a page"}},
      D{{"cell", "PSButtonCell"}, {"label", "kept button"}, {"action", "press:"}},
  };
  writeFile(std::string(kBundle) + "/root.plist", list(items));
  id specifiers = load("root");
  // Of the 18 items 5 remain, in file order; the first is the group, which has no label.
  EXPECT_EQ(labels(specifiers),
            (std::vector<std::string>{"(group)", "kept switch", "kept slider", "kept list", "kept button"}));
  // Skipped items leave no gaps: the slider is twelfth in the file but has index 2 here, after the
  // group and the switch.
  auto slider = objc::cast<ps::Specifier>(msg::objectAtIndex(specifiers, 2));
  ASSERT_TRUE(slider);
  // The minimum was written as the integer 0 and is read here as a double.
  EXPECT_EQ(slider->minimum(), 0.0);
  EXPECT_EQ(slider->maximum(), 10.0);
  // The target given to the load call is carried by each specifier checked here, which is how a
  // cell can find its page.
  EXPECT_EQ(msg::target(slider), page);
}

TEST_F(SpecifierListTest, GroupsStartTheSectionsOfTheTable) {
  using D = plist::Dictionary;
  // The list opens with a switch that belongs to no group and includes a group with no items, the
  // two cases where counting groups or rows alone would go wrong.
  writeFile(
      std::string(kBundle) + "/root.plist",
      list({D{{"cell", "PSSwitchCell"}, {"label", "before any group"}, {"key", "a"}},
            D{{"cell", "PSGroupCell"}, {"label", "One"}},
            D{{"cell", "PSSwitchCell"}, {"label", "b"}, {"key", "b"}},
            D{{"cell", "PSSwitchCell"}, {"label", "c"}, {"key", "c"}},
            D{{"cell", "PSGroupCell"}, {"label", "Empty"}}, D{{"cell", "PSGroupCell"}, {"label", "Two"}},
            D{{"cell", "PSEditTextCell"}, {"label", "d"}, {"key", "d"}}}));
  // The specifiers are set before the view is first asked for, so the table is laid out with them.
  msg::setSpecifiers(page, load("root"));
  // The page's view is used directly as the table.
  id table = msg::view(page);
  msg::layoutIfNeeded(table);
  // Three groups make four sections, because the switch ahead of them gets a section of its own.
  // The assertion stops the test before rows are asked of a section that is not there.
  ASSERT_EQ(msg::numberOfSections(table), 4);
  std::vector<int64_t> rows;
  for (int64_t s = 0; s < 4; ++s) rows.push_back(msg::numberOfRowsInSection(table, s));
  // A group is not counted as a row. The sections hold the lone switch, then b and c, then nothing
  // for the empty group, then d.
  EXPECT_EQ(rows, (std::vector<int64_t>{1, 2, 0, 1}));
  id d = msg::specifierForID(page, "d"_ns);
  // The empty group still takes up section 2, which puts d in section 3.
  EXPECT_EQ(msg::section(msg::indexPathForSpecifier(page, d)), 3);
  EXPECT_EQ(msg::specifierAtIndexPath(page, msg::indexPathForRow_inSection(NSIndexPath, 0, 3)), d);
  // Section 3 has a single row, so row 5 is past its end and gives null instead of a neighbouring
  // specifier.
  EXPECT_EQ(msg::specifierAtIndexPath(page, msg::indexPathForRow_inSection(NSIndexPath, 5, 3)), nullptr);
  // Closes the circle: the cell found through the index path of d carries d itself.
  EXPECT_EQ(msg::specifier(msg::cellForRowAtIndexPath(table, msg::indexPathForSpecifier(page, d))), d);
}

}  // namespace
