// The method table: what tweakInit installs, the added properties, and the three capture replacements.
#include <dlfcn.h>

#include <string>

#include "Settings.h"
#include "Tweak.h"
#include "device_fixture.h"
#include "foundation/objects.h"
#include "vitreo/exports.h"

namespace {

using objc::Class;
using objc::id;
using objc::IMP;
using objc::SEL;

// Checks what the tweak does to the host's classes by asking which library each method's
// implementation lies in, and by logging what reaches the host. Spies are put on the host's
// methods after the classes are registered and before the tweak loads, so a call runs from the
// tweak through the spy to the host. Further tests check the exported variables, the added
// properties and a boot with one host class absent. The log and the saved implementations are
// globals, which relies on each test having a process of its own.
bool isTweakImplementation(IMP imp) {
  Dl_info info{};
  return imp && dladdr(reinterpret_cast<void*>(imp), &info) &&
         std::string(info.dli_fname).ends_with("Vitreo.dylib");
}
// Asks for the implementation a message would run at this moment, so the answer turns from false
// to true when the tweak loads.
bool answersFromTweak(const char* cls, const char* sel) {
  return isTweakImplementation(
      objc::class_getMethodImplementation(objc::objc_getClass(cls), objc::sel_registerName(sel)));
}

// Host implementations wrapped before the tweak loads, so the log shows when and how often the tweak calls
// them.
std::string hostLog;
// These two point at the tweak's exported variables. They are null until bootWithSpies has loaded
// the library, and two of the spies read through them, so the views must be built after that.
id* capturedHome;
id* capturedWallpaper;
// What the spies replaced. An IMP carries no signature, so each spy casts it to the method's exact
// parameters before calling.
IMP host_viewDidLoad, host_viewWillAppear, host_setAuthenticated, host_setNowPlayingInfo,
    host_didMoveToWindow, host_setWindowLevel, host_layoutSubviews;

void spy_viewDidLoad(id self, SEL cmd) {
  hostLog += "viewDidLoad ";
  reinterpret_cast<void (*)(id, SEL)>(host_viewDidLoad)(self, cmd);
}
// The flag is logged as 0 or 1, so an animated appearance reads "viewWillAppear:1".
void spy_viewWillAppear(id self, SEL cmd, bool animated) {
  hostLog += "viewWillAppear:" + std::to_string(animated) + " ";
  reinterpret_cast<void (*)(id, SEL, bool)>(host_viewWillAppear)(self, cmd, animated);
}
void spy_setAuthenticated(id self, SEL cmd, bool flag) {
  hostLog += "setAuthenticated:" + std::to_string(flag) + " ";
  reinterpret_cast<void (*)(id, SEL, bool)>(host_setAuthenticated)(self, cmd, flag);
}
// The argument is left out of the log; the test reads it back from the media controller instead.
void spy_setNowPlayingInfo(id self, SEL cmd, id info) {
  hostLog += "setNowPlayingInfo ";
  reinterpret_cast<void (*)(id, SEL, id)>(host_setNowPlayingInfo)(self, cmd, info);
}
void spy_didMoveToWindow(id self, SEL cmd) {
  // The tweak stores the view only after the host has run.
  hostLog += *capturedHome == self ? "didMoveToWindow(already captured) " : "didMoveToWindow ";
  reinterpret_cast<void (*)(id, SEL)>(host_didMoveToWindow)(self, cmd);
}
// Logs the level that reaches the host, after the tweak has had its turn. Fractions are cut off,
// so -3.0 reads as "-3".
void spy_setWindowLevel(id self, SEL cmd, double level) {
  hostLog += "setWindowLevel:" + std::to_string(static_cast<int>(level)) + " ";
  reinterpret_cast<void (*)(id, SEL, double)>(host_setWindowLevel)(self, cmd, level);
}
// The mark tells whether the tweak's variable held this view on entry. A later layout of the same
// view would carry it as well, so it proves the order on the first layout alone.
void spy_layoutSubviews(id self, SEL cmd) {
  hostLog += *capturedWallpaper == self ? "layoutSubviews(already captured) " : "layoutSubviews ";
  reinterpret_cast<void (*)(id, SEL)>(host_layoutSubviews)(self, cmd);
}

class MethodTableTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    installTweak();
  }
  // Boots with spies between the host and the tweak.
  void bootWithSpies() {
    // Takes the boot in separate steps, because the spies need the classes to exist and must be in
    // place before the tweak replaces the same methods.
    springboard::registerClasses();
    auto wrap = [](const char* cls, const char* sel, IMP spy, IMP& saved) {
      // The result is the implementation that was there before. Null means the class had no such
      // method to wrap. It is saved by reference, since the spy calls it through the global.
      saved = objc::class_replaceMethod(objc::objc_getClass(cls), objc::sel_registerName(sel), spy);
      ASSERT_NE(saved, nullptr) << cls << " " << sel;
    };
    wrap("SBDashBoardViewController", "viewDidLoad", reinterpret_cast<IMP>(&spy_viewDidLoad),
         host_viewDidLoad);
    wrap("SBDashBoardViewController", "viewWillAppear:", reinterpret_cast<IMP>(&spy_viewWillAppear),
         host_viewWillAppear);
    wrap("SBDashBoardViewController", "setAuthenticated:", reinterpret_cast<IMP>(&spy_setAuthenticated),
         host_setAuthenticated);
    wrap("SBMediaController", "setNowPlayingInfo:", reinterpret_cast<IMP>(&spy_setNowPlayingInfo),
         host_setNowPlayingInfo);
    wrap("SBHomeScreenView", "didMoveToWindow", reinterpret_cast<IMP>(&spy_didMoveToWindow),
         host_didMoveToWindow);
    wrap("_SBWallpaperWindow", "setWindowLevel:", reinterpret_cast<IMP>(&spy_setWindowLevel),
         host_setWindowLevel);
    wrap("SBFWallpaperView", "layoutSubviews", reinterpret_cast<IMP>(&spy_layoutSubviews),
         host_layoutSubviews);
    // Exactly one library has to load, or the symbols looked up next would not be there.
    ASSERT_EQ(springboard::loadTweaks(springboard::kBundleIdentifier).size(), 1u);
    capturedHome = tweakSymbol<id>(vitreo::symbol::mainWindowRef.name);
    capturedWallpaper = tweakSymbol<id>(vitreo::symbol::test.name);
    // Cleared just before the views are built, so the log starts with the calls that building them
    // makes.
    hostLog.clear();
    host.buildViews();
  }
};

TEST_F(MethodTableTest, TweakInitRunsWhenTheHostLoadsTheLibraryBeforeAnyInstanceExists) {
  springboard::registerClasses();
  EXPECT_FALSE(answersFromTweak("_SBWallpaperWindow", "setWindowLevel:"));
  auto loaded = springboard::loadTweaks(springboard::kBundleIdentifier);
  ASSERT_EQ(loaded, std::vector<std::string>{"/Library/MobileSubstrate/DynamicLibraries/Vitreo.dylib"});
  // No preference file was written, so 0.8 is the default and shows that the settings were filled
  // in during the load.
  EXPECT_FLOAT_EQ(tweakSymbol<TweakSettingsRecord>(vitreo::symbol::TweakSettings.name)->blurAlpha, 0.8f)
      << "settings filled first";
  // Loading created none of these objects, so the replacements are in place before the first
  // instance appears.
  for (const char* cls : {"SBMediaController", "SBDashBoardViewController", "SBHomeScreenView",
                          "_SBWallpaperWindow", "SBFWallpaperView"})
    EXPECT_EQ(objc::objc_getClass(cls)->instanceCount(), 0u) << cls;
  EXPECT_TRUE(answersFromTweak("_SBWallpaperWindow", "setWindowLevel:"));
}

// What tools read of the loaded library is found under the names of its exported contract.
TEST_F(MethodTableTest, EveryExportedDatumIsFoundByItsName) {
  host.boot();
  // RTLD_NOLOAD gives a handle to the copy the host has already loaded, and null if there is none.
  // The variables read here are therefore the ones in use.
  void* library = dlopen(device::hostPath("/Library/MobileSubstrate/DynamicLibraries/Vitreo.dylib").c_str(),
                         RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  const TweakSettingsRecord* settings = vitreo::exported(library, vitreo::symbol::TweakSettings);
  ASSERT_NE(settings, nullptr);
  EXPECT_FLOAT_EQ(settings->blurAlpha, 0.8f);
  EXPECT_TRUE(settings->darkBlurEnabled);
  id* home = vitreo::exported(library, vitreo::symbol::mainWindowRef);
  id* wallpaper = vitreo::exported(library, vitreo::symbol::test);
  ASSERT_NE(home, nullptr);
  ASSERT_NE(wallpaper, nullptr);
  EXPECT_EQ(*home, host.homeScreenView);
  EXPECT_EQ(*wallpaper, host.wallpaperView);
  EXPECT_NE(vitreo::exported(library, vitreo::symbol::image), nullptr);
  // A name the library does not export gives null, so callers can test for it.
  EXPECT_EQ(vitreo::exported(library, vitreo::ExportedSymbol<id>{"notExported"}), nullptr);
}

TEST_F(MethodTableTest, AFilterThatDoesNotNameTheHostLoadsNothing) {
  springboard::registerClasses();
  // The tweak is installed, but its filter does not match this bundle identifier, so the host's
  // own methods stay in place.
  EXPECT_TRUE(springboard::loadTweaks("com.apple.Preferences").empty());
  EXPECT_FALSE(answersFromTweak("SBHomeScreenView", "didMoveToWindow"));
}

// The seven methods the tweak replaces.
struct Replaced {
  const char* cls;
  const char* sel;
};
// Also used by the tests with a missing class, which skip the entries of that class.
const Replaced kReplacements[] = {
    {"SBMediaController", "setNowPlayingInfo:"},      {"SBDashBoardViewController", "viewDidLoad"},
    {"SBDashBoardViewController", "viewWillAppear:"}, {"SBDashBoardViewController", "setAuthenticated:"},
    {"SBHomeScreenView", "didMoveToWindow"},          {"_SBWallpaperWindow", "setWindowLevel:"},
    {"SBFWallpaperView", "layoutSubviews"},
};

TEST_F(MethodTableTest, InstallsSevenReplacementsAndNineAddedMethodsWithTheirTypes) {
  host.boot();
  for (auto [cls, sel] : kReplacements) EXPECT_TRUE(answersFromTweak(cls, sel)) << cls << " " << sel;

  struct Added {
    const char* sel;
    // In these type strings v is void, @ an object and : a selector. Each method takes itself and
    // its selector first, so "@@:" is a getter and "v@:@" takes one object and returns nothing.
    const char* types;
  };
  Class dashBoard = objc::objc_getClass("SBDashBoardViewController");
  // The nine are the notification handler and a getter and setter for each of four properties.
  for (auto [sel, types] :
       {Added{"musicvitreo:", "v@:@"}, Added{"blur", "@@:"}, Added{"setBlur:", "v@:@"},
        Added{"myImageView", "@@:"}, Added{"setMyImageView:", "v@:@"}, Added{"snapshotImageView", "@@:"},
        Added{"setSnapshotImageView:", "v@:@"}, Added{"myBox", "@@:"}, Added{"setMyBox:", "v@:@"}}) {
    EXPECT_STREQ(objc::class_getMethodTypes(dashBoard, objc::sel_registerName(sel)), types) << sel;
    EXPECT_TRUE(answersFromTweak("SBDashBoardViewController", sel)) << sel;
  }
}

TEST_F(MethodTableTest, EveryReplacementCallsTheHostOnceAndFirst) {
  bootWithSpies();
  host.lock();
  host.unlock();
  msg::setNowPlayingInfo(host.mediaController, "info"_ns);
  // Building the views gives the first four entries, the lock the next two, and the unlock and the
  // music change one each. A replacement that called the host twice would repeat its entry. One
  // that captured its view before calling the host would add "(already captured)".
  EXPECT_EQ(hostLog,
            "setWindowLevel:-3 layoutSubviews didMoveToWindow viewDidLoad "
            "setAuthenticated:0 viewWillAppear:1 setAuthenticated:1 setNowPlayingInfo ");
  EXPECT_EQ(fnd::text(msg::nowPlayingInfo(host.mediaController)), "info")
      << "the argument reached the host unchanged";
}

TEST_F(MethodTableTest, WallpaperWindowsStayAtLevelMinusThree) {
  host.boot();
  EXPECT_EQ(msg::windowLevel(host.wallpaperWindow), -3.0) << "the level the host asked for at boot";
  for (double level : {0.0, 1.0, -1.0, 1000.0}) {
    // Whatever level is asked for, above or below, the window reads back -3.
    msg::setWindowLevel(host.wallpaperWindow, level);
    EXPECT_EQ(msg::windowLevel(host.wallpaperWindow), -3.0) << level;
  }
  // A plain UIWindow shows that the replacement is confined to the wallpaper window's class.
  id plain = msg::init(msg::alloc(UIWindow));
  msg::setWindowLevel(plain, 1.0);
  EXPECT_EQ(msg::windowLevel(plain), 1.0) << "other windows keep their level";
}

TEST_F(MethodTableTest, CapturesTheHomeScreenViewOnEveryMoveAndTheLastWallpaperLaidOut) {
  host.boot();
  id* mainWindowRef = tweakSymbol<id>(vitreo::symbol::mainWindowRef.name);
  id* test = tweakSymbol<id>(vitreo::symbol::test.name);
  EXPECT_EQ(*mainWindowRef, host.homeScreenView);
  EXPECT_EQ(*test, host.wallpaperView);

  // Leaving the window is a move as well, with a nil window, and it must not empty the captured
  // variable.
  msg::removeFromSuperview(host.homeScreenView);
  EXPECT_EQ(msg::window(host.homeScreenView), nullptr);
  EXPECT_EQ(*mainWindowRef, host.homeScreenView) << "leaving the window still captures it";

  id second = msg::initWithFrame(msg::alloc(SBFWallpaperView), CGRectMake(0, 0, 10, 10));
  msg::addSubview(host.wallpaperWindow, second);
  // Without this the first wallpaper view might have no layout pending, and layoutIfNeeded would
  // then do nothing. The two are laid out in turn, so the second has to win.
  msg::setNeedsLayout(host.wallpaperView);
  msg::layoutIfNeeded(host.wallpaperView);
  msg::layoutIfNeeded(second);
  EXPECT_EQ(*test, second) << "the one laid out last";
}

TEST_F(MethodTableTest, AddedPropertiesStartEmptyKeepTheirValueAndClearWithNil) {
  host.boot();
  // Made separately from the host's own controller, so that no boot or view load has set its
  // properties.
  id controller =
      msg::init(msg::alloc(SBDashBoardViewController));  // its view, and so the overlay, not loaded
  for (const char* name : {"blur", "myImageView", "snapshotImageView", "myBox"}) {
    // Capitalises the first letter and adds the rest of the name, so "myBox" gives "setMyBox:".
    std::string setter = std::string("set") + char(std::toupper(name[0])) + (name + 1) + ":";
    SEL get = objc::sel_registerName(name), set = objc::sel_registerName(setter);
    EXPECT_EQ((objc::objc_msgSend<id>(controller, get)), nullptr) << name << " before any set";

    // Weak, and declared outside the block: once the block ends, the property is the one thing
    // left that can keep the view alive.
    objc::Weak<objc::Object> held;
    {
      id view = msg::init(msg::alloc(UIView));
      held = view;
      objc::objc_msgSend<void, id>(controller, set, view);
    }
    EXPECT_NE(held.lock(), nullptr) << name << " keeps its view alive";
    EXPECT_EQ((objc::objc_msgSend<id>(controller, get)), held.lock());
    // The key is the address of the getter's code, found through the runtime. Reading the
    // association directly with it shows that the setter stored under the same key.
    const void* key = reinterpret_cast<const void*>(
        objc::class_getMethodImplementation(objc::objc_getClass("SBDashBoardViewController"), get));
    EXPECT_EQ(objc::objc_getAssociatedObject(controller, key), held.lock())
        << name << " is an associated object keyed by its getter's address";
    objc::objc_msgSend<void, id>(controller, set, nullptr);
    EXPECT_EQ((objc::objc_msgSend<id>(controller, get)), nullptr);
    // Clearing must drop the last reference, or each replaced view would stay in memory.
    EXPECT_EQ(held.lock(), nullptr) << name << " released on clear";
  }
  // Each property has its own key.
  msg::setBlur(controller, "a"_ns);
  msg::setMyBox(controller, "b"_ns);
  // If the two shared a key, the second set would overwrite the first and this would read "b".
  EXPECT_EQ(fnd::text(msg::blur(controller)), "a");
  EXPECT_EQ(fnd::text(msg::myBox(controller)), "b");
}

}  // namespace

namespace {

// A SpringBoard without one of the host classes still boots, and every other replacement is installed.
struct MissingClass {
  const char* name;
  // A pointer to the flag of this class, so one test body can switch off a different class in each
  // run.
  bool springboard::ClassSet::*field;
};
const MissingClass kMissing[] = {
    {"SBMediaController", &springboard::ClassSet::mediaController},
    {"SBDashBoardViewController", &springboard::ClassSet::dashBoardViewController},
    {"SBHomeScreenView", &springboard::ClassSet::homeScreenView},
    {"_SBWallpaperWindow", &springboard::ClassSet::wallpaperWindow},
    {"SBFWallpaperView", &springboard::ClassSet::wallpaperView},
};

// Printed as the class's name in test names and failure messages.
void PrintTo(const MissingClass& missing, std::ostream* out) {
  *out << missing.name;
}

class MissingHostClassTest : public DeviceTest, public ::testing::WithParamInterface<MissingClass> {};

TEST_P(MissingHostClassTest, BootsAndInstallsEveryOtherReplacement) {
  installTweak();
  springboard::ClassSet classes;
  // Clears the flag of the class under test before the boot registers the classes.
  classes.*(GetParam().field) = false;
  host.boot(classes);
  EXPECT_EQ(objc::objc_getClass(GetParam().name), nullptr);
  for (auto [cls, sel] : kReplacements) {
    // Compared as text, because the two names come from separate tables. The absent class has no
    // methods to check.
    if (std::string(cls) == GetParam().name) continue;
    EXPECT_TRUE(answersFromTweak(cls, sel)) << cls << " " << sel;
  }
  // The captures of the classes that are there still work.
  if (std::string("_SBWallpaperWindow") != GetParam().name) {
    // Skipped when the wallpaper window's class is the absent one, since nothing then holds the
    // level.
    EXPECT_EQ(msg::windowLevel(host.wallpaperWindow), -3.0);
  }
  if (std::string("SBHomeScreenView") != GetParam().name) {
    EXPECT_EQ(*tweakSymbol<id>(vitreo::symbol::mainWindowRef.name), host.homeScreenView);
  }
  host.lock();
  host.unlock();
  // Past the end of the fade, so its completion also runs with the class absent.
  dispatch::main::advance(0.3);  // the rest of SpringBoard goes on working
}

INSTANTIATE_TEST_SUITE_P(EachInTurn, MissingHostClassTest, ::testing::ValuesIn(kMissing),
                         [](const auto& info) {
                           // The leading underscore is dropped from the test's name, so
                           // "_SBWallpaperWindow" runs as "SBWallpaperWindow".
                           return std::string(info.param.name[0] == '_' ? info.param.name + 1
                                                                        : info.param.name);
                         });

}  // namespace
