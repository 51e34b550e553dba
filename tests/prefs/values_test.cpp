// The settings cells of the root list: a cell for each key with its type and default, edits that store the
// typed value and post the reload notification, edits that change nothing, and edits the cells refuse.
#include <chrono>
#include <string>
#include <vector>

#include "darwin/notify.h"
#include "objc/define.h"
#include "pane_fixture.h"
#include "plist/property_list.h"
#include "preferences/specifiers.h"
#include "substrate/substrate.h"

namespace {

using objc::id;
using objc::SEL;

// Opens the installed pane in the Settings app, edits its cells by key through the app, and
// compares the preferences file on disk with the count of reload notifications. The fixture
// observes the notification before a test opens the pane, so no post is missed. Posts are counted
// as the main queue runs, which is why tests run or drain it before they read the count. One key
// is shown by both a switch and a list of choices, so the text of an edit, "true" or "Dark",
// decides which of the two takes it.
class ValuesTest : public PaneTest {
 protected:
  void SetUp() override {
    // Installs the bundle in a fresh device root, so each test starts with no preferences file.
    PaneTest::SetUp();
    darwin::addObserver(kReload, [this](const std::string&) { ++reloads; });
  }
  // The stored value of `key`, read back from the file.
  std::optional<plist::Value> stored(const std::string& key) {
    // The path is one inside the device; it is mapped to the host's file before reading.
    auto file = plist::readFile(device::hostPath(kPreferences));
    auto* dict = file ? file->get<plist::Dictionary>() : nullptr;
    const plist::Value* value = dict ? plist::find(*dict, key) : nullptr;
    return value ? std::optional<plist::Value>(*value) : std::nullopt;
  }
  bool fileExists() { return std::filesystem::exists(device::hostPath(kPreferences)); }
  int reloads = 0;
};

TEST_F(ValuesTest, TheRootListHasACellForEachKeyWithItsTypeAndDefault) {
  open();
  struct Case {
    const char* key;
    ps::CellType cell;
    id defaultValue;
  };
  const Case cases[] = {
      {"blurslid", ps::CellType::Slider, fnd::number(0.8)},
      {"customenabled", ps::CellType::Switch, fnd::number(false)},
      {"darkblurenabled", ps::CellType::Switch, fnd::number(true)},
      {"musiccolorenabled", ps::CellType::Switch, fnd::number(false)},
      {"blurcolor", ps::CellType::EditText, fnd::string("FFBB00")},
  };
  auto list = objc::cast<fnd::Array>(msg::specifiers(page()));
  ASSERT_TRUE(list);
  for (const Case& c : cases) {
    objc::Ref<ps::Specifier> found;
    // Keeps the first match only: "darkblurenabled" also belongs to the list cell, and the table
    // above expects its switch.
    for (const id& item : list->items())
      if (auto s = objc::cast<ps::Specifier>(item); s && s->key() == c.key && !found) found = s;
    ASSERT_TRUE(found) << c.key;
    EXPECT_EQ(found->cellType(), c.cell) << c.key;
    EXPECT_TRUE(ps::sameValue(found->defaultValue(), c.defaultValue)) << c.key;
    EXPECT_EQ(found->domain(), "com.ondrel.vitreo") << c.key;
    EXPECT_EQ(found->notification(), kReload) << c.key;
    if (c.cell == ps::CellType::Slider) {
      EXPECT_EQ(found->minimum(), 0.0);
      EXPECT_EQ(found->maximum(), 1.0);
    }
  }
  // The loop above stops at the first specifier of a key, so the list cell is checked here by its
  // type.
  int lists = 0;
  for (const id& item : list->items())
    if (auto s = objc::cast<ps::Specifier>(item); s && s->cellType() == ps::CellType::LinkList) {
      ++lists;
      EXPECT_EQ(objc::class_getName(s->detailClass()), std::string("VitreoListItemsController"));
      EXPECT_EQ(s->notification(), kReload);
    }
  EXPECT_EQ(lists, 1);
}

TEST_F(ValuesTest, AnEditStoresTheTypedValueAndThenPostsTheReload) {
  open();
  struct Case {
    const char* key;
    const char* text;
    plist::Value expected;
  };
  // The order matters, since each edit must change the value left by the one before it.
  // "darkblurenabled" goes from its default true to false, to true by "Dark", and to false by
  // "Light"; a repeated value would post nothing and the wait would fail.
  const Case cases[] = {
      {"blurslid", "0.35", 0.35},          {"blurslid", "1", 1.0},
      {"customenabled", "true", true},     {"darkblurenabled", "false", false},
      {"musiccolorenabled", "true", true}, {"blurcolor", "00AAFF", "00AAFF"},
      {"blurcolor", "#abc", "#abc"},       {"darkblurenabled", "Dark", true},  // a choice on the list page
      {"darkblurenabled", "Light", false},
  };
  for (const Case& c : cases) {
    // Taken before the edit, because the post may be counted while the edit itself is running.
    int before = reloads;
    base::Expected<> error;
    ASSERT_TRUE((error = app.setValue(c.key, c.text))) << c.key << " " << c.text << ": " << error.error();
    auto value = stored(c.key);
    ASSERT_TRUE(value) << c.key << " was not written";
    EXPECT_EQ(value->content.index(), c.expected.content.index()) << c.key << " " << c.text << ": wrong type";
    EXPECT_EQ(*value, c.expected) << c.key << " " << c.text;
    EXPECT_TRUE(dispatch::main::runUntil([&] { return reloads > before; }, std::chrono::seconds(10)))
        << c.key << " " << c.text << ": no reload notification";
  }
  // Each write loaded the domain and kept the other keys.
  for (const char* key : {"blurslid", "customenabled", "musiccolorenabled", "blurcolor", "darkblurenabled"})
    EXPECT_TRUE(stored(key)) << key;
}

TEST_F(ValuesTest, AnEditThatChangesNothingWritesAndPostsNothing) {
  open();
  base::Expected<> error;
  // The values shown while nothing is stored are the defaults.
  ASSERT_TRUE((error = app.setValue("darkblurenabled", "true"))) << error.error();
  ASSERT_TRUE((error = app.setValue("blurcolor", "FFBB00"))) << error.error();
  // "Dark" stands for true, which is the default, so choosing it on the list page is no change
  // either.
  ASSERT_TRUE((error = app.setValue("darkblurenabled", "Dark"))) << error.error();
  dispatch::main::drain();
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(reloads, 0);

  // A real change first, so that there is a file and a count of 1 to compare the repeated edit
  // with.
  ASSERT_TRUE((error = app.setValue("blurslid", "0.5"))) << error.error();
  ASSERT_TRUE(dispatch::main::runUntil([&] { return reloads == 1; }, std::chrono::seconds(10)));
  // The content would be the same after a second write, so the file's time is what can reveal one.
  auto written = std::filesystem::last_write_time(device::hostPath(kPreferences));
  ASSERT_TRUE((error = app.setValue("blurslid", "0.5"))) << error.error();
  dispatch::main::drain();
  EXPECT_EQ(reloads, 1) << "own posts are queued before the post returns, so a drain would have run it";
  EXPECT_EQ(std::filesystem::last_write_time(device::hostPath(kPreferences)), written);
}

TEST_F(ValuesTest, EditsACellCannotTakeAreRefusedAndStoreNothing) {
  open();
  struct Case {
    const char* key;
    const char* text;
  };
  // The slider takes 0 to 1, so 1.5 and -0.1 fall outside; "nan" is in the list because it
  // compares false with both limits. "#12345" has five digits, "Medium" is no choice of the list
  // and "nosuchkey" has no cell. The last three are forms that C's strtod would accept, the first
  // of them as 0.5.
  const Case cases[] = {
      {"blurslid", "1.5"},
      {"blurslid", "-0.1"},
      {"blurslid", "half"},
      {"blurslid", ""},
      {"blurslid", "nan"},
      {"customenabled", "yes"},
      {"customenabled", ""},
      {"blurcolor", "orange"},
      {"blurcolor", "#12345"},
      {"darkblurenabled", "Medium"},
      {"nosuchkey", "1"},
      // Numbers are read as the simulator reads them: whole, decimal, nothing around them.
      {"blurslid", "0x1p-1"},
      {"blurslid", "+0.5"},
      {"blurslid", " 0.5"},
  };
  for (const Case& c : cases) {
    base::Expected<> error;
    EXPECT_FALSE((error = app.setValue(c.key, c.text))) << c.key << " took \"" << c.text << "\"";
    // A refusal must also say why; the message is read only once the edit is known to have failed.
    EXPECT_TRUE(!error && !error.error().empty()) << c.key << " " << c.text;
  }
  // Drained once after all the refusals, so a post from any of them would show in the count.
  dispatch::main::drain();
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(reloads, 0);
}

std::vector<std::string> listTitles;
// Filled in by the hook with the implementation it replaces, which the replacement below calls.
void (*origListAppear)(id, SEL, bool);
// Runs the page's own method first, so the title is read as that method leaves it. A label without
// text is recorded as "(none)", which keeps an untitled appearance visible in the list.
void recordListTitle(id self, SEL cmd, bool animated) {
  origListAppear(self, cmd, animated);
  listTitles.push_back(fnd::text(msg::text(msg::titleLabel(self))).value_or("(none)"));
}

TEST_F(ValuesTest, AChoiceOpensTheTitledListPageAndReturnsToTheRoot) {
  open();
  // Done after open(), because the class comes with the bundle and could not be looked up by name
  // before it is loaded.
  MSHookMessageEx(objc::objc_getClass("VitreoListItemsController"), msg::viewWillAppear.sel(),
                  &recordListTitle, &origListAppear);
  base::Expected<> error;
  ASSERT_TRUE((error = app.setValue("darkblurenabled", "Light"))) << error.error();
  // One entry means that the list page appeared exactly once, with its title already set.
  EXPECT_EQ(listTitles, std::vector<std::string>{"Blur style"});
  // The edit went through a pushed page, so the root being on top again shows that the page was
  // left afterwards.
  EXPECT_EQ(msg::topViewController(app.navigationController()), page());
  EXPECT_EQ(hex(app.state().barTitleColor), "#FFFFFFFF") << "the root page is on screen again";
  EXPECT_EQ(stored("darkblurenabled"), plist::Value(false));
}

}  // namespace
