// The tweak's settings: defaults, stored values, unreadable files and values, and the reload notification.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <type_traits>

#include "Settings.h"
#include "darwin/notify.h"
#include "device_fixture.h"

// Checks how the tweak turns its preference file into its cached settings record, and how the
// reload notification refreshes that record. A test either stores the file before host.boot() or
// boots first, then writes, posts and compares, often running a table of cases against a single
// boot. One test holds the pane's specifier list against the tweak's defaults, and the last has a
// separate process do the writing and posting.
extern char** environ;

namespace {

// Installs the tweak but leaves booting to each test, since some need a preference file in place
// before the first load.
class SettingsTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    installTweak();
  }
  // Refers to the tweak's own record, not a copy, so the values seen through it change with each
  // reload.
  const TweakSettingsRecord& settings() {
    return *tweakSymbol<TweakSettingsRecord>(vitreo::symbol::TweakSettings.name);
  }
};

// The field order matters to the brace lists below: {0.3f, true, false, true} means opacity 0.3,
// tint on, dark blur off, music colour on.
struct Expected {
  float blurAlpha;
  bool custom, dark, music;
};
// `what` names the case in a failure message, without which the rows of a table could not be told
// apart.
void expectSettings(const TweakSettingsRecord& s, const Expected& e, const std::string& what) {
  EXPECT_FLOAT_EQ(s.blurAlpha, e.blurAlpha) << what;
  EXPECT_EQ(s.customColorEnabled, e.custom) << what;
  EXPECT_EQ(s.darkBlurEnabled, e.dark) << what;
  EXPECT_EQ(s.musicColorEnabled, e.music) << what;
}
constexpr Expected kDefaults{0.8f, false, true, false};

TEST_F(SettingsTest, NoPreferenceFileGivesTheDefaults) {
  host.boot();
  expectSettings(settings(), kDefaults, "no file");
}

// The pane's specifier list, as the build wrote it, shows for each key the value the tweak takes while the
// key is absent, and has a cell for every setting of the domain.
TEST_F(SettingsTest, ThePanesDefaultsAreTheTweaksDefaults) {
  host.boot();
  auto list = plist::readFile(VITREO_PREFS_SPECIFIERS);
  // Anything but a dictionary at the top gives null here, so the assertion stops the test before
  // the loop could dereference it.
  const plist::Value* items =
      list && list->is<plist::Dictionary>() ? plist::find(*list->get<plist::Dictionary>(), "items") : nullptr;
  ASSERT_TRUE(items && items->is<plist::Array>()) << VITREO_PREFS_SPECIFIERS;
  std::vector<std::string> shown;
  for (const plist::Value& item : *items->get<plist::Array>()) {
    const auto& cell = *item.get<plist::Dictionary>();
    const plist::Value* key = plist::find(cell, "key");
    // A cell without a key stores nothing, so there is no default to compare.
    if (!key) continue;
    const std::string name = *key->get<std::string>();
    shown.push_back(name);
    // An absent field gives an empty optional, which makes the comparisons below fail cleanly
    // instead of reading through null.
    auto at = [&cell](const char* field) {
      const plist::Value* value = plist::find(cell, field);
      return value ? std::optional(*value) : std::nullopt;
    };
    // The cell has to write to the domain the tweak reads and post the notification it reloads on,
    // or a change in the pane would not reach it.
    EXPECT_EQ(at("defaults"), plist::Value(kPreferencesDomain)) << name;
    EXPECT_EQ(at("PostNotification"), plist::Value(kReloadNotification)) << name;
    auto shows = at("default");
    bool described = false;
    vitreo::setting::forEach([&](const auto& setting) {
      if (name != setting.key) return;
      described = true;
      // What the tweak took after a load with no preference file, where it caches the value.
      auto taken = setting.field ? settings().*setting.field : setting.absent;
      // The list holds a double and the tweak a float. 0.8 differs between the two, so the double
      // is narrowed first. The branches are chosen at compile time because `taken` has a different
      // type from setting to setting.
      if constexpr (std::is_same_v<decltype(taken), float>)
        EXPECT_TRUE(shows && shows->get<double>() && static_cast<float>(*shows->get<double>()) == taken)
            << name;
      else if constexpr (std::is_same_v<decltype(taken), bool>)
        EXPECT_EQ(shows, plist::Value(taken)) << name;
      else
        EXPECT_EQ(shows, plist::Value(std::string(taken))) << name;
    });
    EXPECT_TRUE(described) << name << " is not a setting of the domain";
  }
  // The opposite direction: the loop above finds cells without a setting, this one settings
  // without a cell.
  vitreo::setting::forEach([&](const auto& setting) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), setting.key), shown.end())
        << setting.key << " has no cell";
  });
}

TEST_F(SettingsTest, StoredValuesAreReadAsTheyStand) {
  struct Case {
    const char* what;
    plist::Dictionary stored;
    Expected expected;
  };
  // A stored 0 must not pass for an absent key, 1.7 must stay above 1, and an integer 1 must serve
  // both as opacity 1.0 and as a switch that is on.
  const Case cases[] = {
      {"dark blur off gives the light blur", {{"darkblurenabled", false}}, {0.8f, false, false, false}},
      {"opacity 0 is kept", {{"blurslid", 0.0}}, {0.0f, false, true, false}},
      {"opacity is not clamped", {{"blurslid", 1.7}}, {1.7f, false, true, false}},
      {"switches on", {{"customenabled", true}, {"musiccolorenabled", true}}, {0.8f, true, true, true}},
      {"integers count as numbers",
       {{"blurslid", int64_t{1}}, {"customenabled", int64_t{1}}},
       {1.0f, true, true, false}},
      {"every key",
       {{"blurslid", 0.3}, {"customenabled", true}, {"darkblurenabled", false}, {"musiccolorenabled", true}},
       {0.3f, true, false, true}},
  };
  host.boot();
  for (const Case& c : cases) {
    writePreferences(c.stored);
    postReload();
    expectSettings(settings(), c.expected, c.what);
  }
}

TEST_F(SettingsTest, UnreadableFilesAndValuesGiveTheDefaults) {
  struct Case {
    const char* what;
    std::string bytes;
    Expected expected;
  };
  // Both stored values differ from the defaults, so even a partial read of a damaged copy would
  // show.
  const std::string good = [] {
    auto bytes =
        plist::serialize(plist::Value(plist::Dictionary{{"blurslid", 0.5}, {"darkblurenabled", false}}),
                         plist::Format::Binary);
    return std::string(bytes.begin(), bytes.end());
  }();
  auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  // The trailer's offset-table position (its last eight bytes) moved past the end of the file.
  auto badOffsets = [](std::string bytes) {
    // Eight bytes of 0x7f make an offset far beyond any file, yet one that stays positive as a
    // signed 64-bit number.
    for (size_t i = bytes.size() - 8; i < bytes.size(); ++i) bytes[i] = '\x7f';
    return bytes;
  };
  auto xml = [](const std::string& entries) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>";
  };
  // A wrong type costs only its own key: the row with one good key still turns the tint on. A file
  // that is refused costs every key: the large and the deeply nested lists hold a valid 0.2 for
  // the opacity, yet 0.8 is expected.
  const Case cases[] = {
      {"empty file", "", kDefaults},
      {"truncated binary", good.substr(0, good.size() / 2), kDefaults},
      {"not a property list", "blurslid = 0.5;", kDefaults},
      {"a top-level array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", kDefaults},
      {"an array under blurslid", xml("<key>blurslid</key><array><real>0.2</real></array>"), kDefaults},
      {"a string under blurslid", xml("<key>blurslid</key><string>0.2</string>"), kDefaults},
      {"a string under a switch", xml("<key>darkblurenabled</key><string>NO</string>"), kDefaults},
      {"one good key among bad ones",
       xml("<key>blurslid</key><data>AAAA</data><key>customenabled</key><true/>"),
       {0.8f, true, true, false}},
      {"a file of several MiB",
       xml("<key>blurslid</key><real>0.2</real><key>pad</key><string>" + std::string(3 << 20, 'x') +
           "</string>"),
       kDefaults},
      {"nesting thousands deep",
       xml("<key>blurslid</key><real>0.2</real><key>deep</key>" + repeat("<array>", 5000) +
           repeat("</array>", 5000)),
       kDefaults},
      {"a binary list whose offsets point outside it", badOffsets(good), kDefaults},
  };
  host.boot();
  // The record carries over from row to row, so the large file, coming after the row that turned
  // the tint on, also shows that a refused file resets the values.
  for (const Case& c : cases) {
    writePreferenceBytes(c.bytes);
    postReload();
    expectSettings(settings(), c.expected, c.what);
  }
}

TEST_F(SettingsTest, RepeatedReloadsLeaveTheSameValues) {
  writePreferences({{"blurslid", 0.25}, {"musiccolorenabled", true}});
  host.boot();
  // All five posts go out before the main queue is drained, so the reloads may be pending
  // together.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(darwin::post(kReloadNotification));
  dispatch::main::drain();
  expectSettings(settings(), {0.25f, false, true, true}, "after five posts");
}

TEST_F(SettingsTest, AReloadFromAnotherProcessSeesWhatItWroteBeforePosting) {
  host.boot();
  // Rules out 0.35 being there already; after this, only the writer can bring it.
  ASSERT_FLOAT_EQ(settings().blurAlpha, 0.8f);
  pid_t child;
  // Without a count the writer stores the value once and posts once. It is given this test's root
  // so that both processes use the same file.
  const char* argv[] = {VITREO_PREFS_WRITER, root.c_str(), "blurslid", "0.35", nullptr};
  ASSERT_EQ(posix_spawn(&child, VITREO_PREFS_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's exit proves that it wrote and posted, not that the reload has run here, so the
  // main queue is run until the value arrives or ten seconds pass.
  EXPECT_TRUE(
      dispatch::main::runUntil([&] { return settings().blurAlpha == 0.35f; }, std::chrono::seconds(10)))
      << "the reload never came, or read an older file";
}

}  // namespace
