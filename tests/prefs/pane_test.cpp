// The root page, its appearance settings and the page of choices, shown by the Settings app: scrolling, the
// banner, the specifier cache, the styling of the enclosing bar, the header and the title views.
#include <string>
#include <vector>

#include "objc/define.h"
#include "pane_fixture.h"
#include "substrate/substrate.h"
#include "uikit/animation.h"
#include "uikit/navigation.h"
#include "uikit/table.h"

namespace {

using objc::id;
using objc::SEL;

// ---- Scrolling
// -----------------------------------------------------------------------------------------------

TEST_F(PaneTest, TheOffsetPicksTitleOrIconAndPullingDownStretchesTheBanner) {
  open();
  // The banner's expected width is taken from the table instead of being written out, so the cases
  // hold for whatever width the app gives the page.
  double width = msg::frame(msg::table(page())).size.width;
  ASSERT_GT(width, 200) << "the header spans the table";
  struct Case {
    double offset, titleAlpha, iconAlpha;
    CGRect banner;
  };
  // The switch lies just past 200: at 200 the title still shows, at 200.5 the icon does. Pulling
  // down by 60 moves the banner's top to -60 and makes it 200 + 60 = 260 high, so its bottom edge
  // stays at 200. The last case comes after 900 and so also checks the way back to the title.
  const Case cases[] = {
      {-60, 1, 0, CGRectMake(0, -60, width, 260)},     {0, 1, 0, CGRectMake(0, 0, width, 200)},
      {150, 1, 0, CGRectMake(0, 0, width, 200)},       {200, 1, 0, CGRectMake(0, 0, width, 200)},
      {200.5, 0, 1, CGRectMake(0, 0, width, 200)},     {900, 0, 1, CGRectMake(0, 0, width, 200)},
      {-0.5, 1, 0, CGRectMake(0, -0.5, width, 200.5)},
  };
  for (const Case& c : cases) {
    app.scroll(c.offset);
    // The state is read straight after the scroll, so these alphas are the values the fade is
    // heading for, not what is on screen part way through it.
    settings::PaneState state = app.state();
    EXPECT_EQ(state.titleAlpha, c.titleAlpha) << "offset " << c.offset;
    EXPECT_EQ(state.iconAlpha, c.iconAlpha) << "offset " << c.offset;
    EXPECT_EQ(state.banner, c.banner) << "offset " << c.offset;
  }
}

int fades = 0;
std::vector<double> fadeDurations;
void (*origAnimate)(id, SEL, double, UIViewAnimations);
// Counts the call and passes it on, so the fade still really runs and can be measured afterwards.
void countAnimate(id self, SEL cmd, double duration, UIViewAnimations changes) {
  ++fades;
  fadeDurations.push_back(duration);
  origAnimate(self, cmd, duration, std::move(changes));
}

TEST_F(PaneTest, EveryScrollEventStartsAFadeEvenWhenTheAlphasStayTheSame) {
  open();
  // The animation method is a class method, so the hook goes on the metaclass of UIView. It is set
  // after the page has opened, which keeps animations from the opening out of the count.
  MSHookMessageEx(objc::objc_getClass("UIView")->metaclass(), msg::animateWithDuration_animations.sel(),
                  &countAnimate, &origAnimate);
  // All three offsets are past 200, so the alphas have the same targets each time and only the
  // number of fades can differ.
  for (double y : {250.0, 300.0, 350.0}) app.scroll(y);
  EXPECT_EQ(fades, 3);
  EXPECT_EQ(fadeDurations, (std::vector<double>{0.2, 0.2, 0.2}));

  // Each fade goes towards the icon; after 0.2 s the icon shows fully and the title not at all.
  auto icon = objc::cast<ui::View>(msg::iconView(page()));
  auto title = objc::cast<ui::View>(msg::titleLabel(page()));
  // At 0.1 s a 0.2 s fade is under way, so the icon must be strictly between hidden and shown.
  // Another 0.2 s takes the clock past the end.
  dispatch::main::advance(0.1);
  EXPECT_GT(ui::animation::presentedOpacity(*icon->layer()), 0.0);
  EXPECT_LT(ui::animation::presentedOpacity(*icon->layer()), 1.0);
  dispatch::main::advance(0.2);
  EXPECT_EQ(ui::animation::presentedOpacity(*icon->layer()), 1.0);
  EXPECT_EQ(ui::animation::presentedOpacity(*title->layer()), 0.0);
}

// ---- The specifier cache
// -------------------------------------------------------------------------------------

int listReads = 0;
id (*origLoad)(id, SEL, id, id);
// Counts each attempt to read the list, including one that yields nothing, and hands back the
// original's result unchanged.
id countLoad(id self, SEL cmd, id name, id target) {
  ++listReads;
  return origLoad(self, cmd, name, target);
}

TEST_F(PaneTest, SpecifiersAreReadOnceAndAgainAfterTheBaseEmptiesTheCache) {
  // The hook must be in place before the page opens, because the first read happens while it is
  // opening.
  MSHookMessageEx(PSListController.get(), msg::loadSpecifiersFromPlistName_target.sel(), &countLoad,
                  &origLoad);
  open();
  EXPECT_EQ(listReads, 1) << "the table's first load reads the list";
  id first = msg::specifiers(page());
  ASSERT_TRUE(first);
  // Two ids compare equal only when they are the same object, so this shows a cached array and not
  // merely an equal one.
  EXPECT_EQ(msg::specifiers(page()), first);
  EXPECT_GT(msg::numberOfSections(msg::table(page())), 0);
  EXPECT_EQ(listReads, 1);

  // The count rises before the test asks for the specifiers itself, so the reload alone must have
  // caused the read. The array that follows is a new object, which is then cached in turn.
  msg::reloadSpecifiers(page());
  EXPECT_EQ(listReads, 2) << "the reload asks again and the list is read again";
  id second = msg::specifiers(page());
  EXPECT_NE(second, first);
  EXPECT_EQ(msg::specifiers(page()), second);
  EXPECT_EQ(listReads, 2);
}

TEST_F(PaneTest, AMissingListShowsNoCellsAndIsTriedAgainAtEachCall) {
  // The list is removed from the test's own device root before the page opens, so even the first
  // read finds nothing.
  std::filesystem::remove(device::hostPath("/Library/PreferenceBundles/VitreoPrefs.bundle/root.plist"));
  MSHookMessageEx(PSListController.get(), msg::loadSpecifiersFromPlistName_target.sel(), &countLoad,
                  &origLoad);
  open();
  EXPECT_EQ(msg::numberOfSections(msg::table(page())), 0);
  // Opening may try the list several times, and the counter carries over from other tests, so only
  // the difference is checked: two calls, two more attempts. A nil result is therefore not taken
  // as a filled cache.
  int before = listReads;
  EXPECT_EQ(msg::specifiers(page()), nullptr);
  EXPECT_EQ(msg::specifiers(page()), nullptr);
  EXPECT_EQ(listReads, before + 2);
}

// ---- The enclosing bar
// ---------------------------------------------------------------------------------------

// Every change of a navigation bar's looks, with the page's life-cycle steps around them.
std::vector<std::string> events;
ui::NavigationBar* watchedBar = nullptr;  // only changes of this bar are logged; null: every bar's
// Bars are compared by identity, so a second bar with the same looks does not get into the log
// while one is being watched.
void log(const id& bar, const std::string& what) {
  if (!watchedBar || bar.get() == watchedBar) events.push_back("bar." + what);
}
void (*origBarTint)(id, SEL, id);
void (*origShadow)(id, SEL, id);
void (*origTint)(id, SEL, id);
void (*origTranslucent)(id, SEL, bool);
void (*origTitleAttributes)(id, SEL, id);
// Like the other bar hooks, this logs before calling the original, so a change made from inside
// the original would be listed after the one that caused it.
void logBarTint(id self, SEL cmd, id colour) {
  log(self, "barTint " + hex(colour));
  origBarTint(self, cmd, colour);
}
// The entry depends only on whether an image is given; its size is not looked at.
void logShadow(id self, SEL cmd, id image) {
  log(self, std::string("shadow ") + (image ? "empty image" : "nil"));
  origShadow(self, cmd, image);
}
void logTint(id self, SEL cmd, id colour) {
  log(self, "tint " + hex(colour));
  origTint(self, cmd, colour);
}
void logTranslucent(id self, SEL cmd, bool translucent) {
  log(self, std::string("translucent ") + (translucent ? "on" : "off"));
  origTranslucent(self, cmd, translucent);
}
// Only the text colour is taken from the attributes; attributes without one are logged as "nil".
void logTitleAttributes(id self, SEL cmd, id attributes) {
  log(self, "title " + hex(msg::objectForKey(attributes, NSForegroundColorAttributeName)));
  origTitleAttributes(self, cmd, attributes);
}
void (*origWillAppear)(id, SEL, bool);
void (*origDidAppear)(id, SEL, bool);
void (*origWillDisappear)(id, SEL, bool);
// The step is logged before the original runs, so bar changes made inside that step appear after
// its name in the log. The expected lists rely on this order.
void logWillAppear(id self, SEL cmd, bool animated) {
  events.push_back("viewWillAppear:");
  origWillAppear(self, cmd, animated);
}
void logDidAppear(id self, SEL cmd, bool animated) {
  events.push_back("viewDidAppear:");
  origDidAppear(self, cmd, animated);
}
void logWillDisappear(id self, SEL cmd, bool animated) {
  events.push_back("viewWillDisappear:");
  origWillDisappear(self, cmd, animated);
}

// Adds logging to the bundle's page and to every navigation bar, so that a test can check which
// looks change and in which life-cycle step. All entries go into one shared list, which is emptied
// for each test.
class BarTest : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    events.clear();
    watchedBar = nullptr;
    // The page's class comes with the bundle, so it must be loaded before the class can be looked
    // up and hooked further down.
    loadBundle();
    objc::Class bar = UINavigationBar.get();
    MSHookMessageEx(bar, msg::setBarTintColor.sel(), &logBarTint, &origBarTint);
    MSHookMessageEx(bar, msg::setShadowImage.sel(), &logShadow, &origShadow);
    MSHookMessageEx(bar, msg::setTintColor.sel(), &logTint, &origTint);
    MSHookMessageEx(bar, msg::setTranslucent.sel(), &logTranslucent, &origTranslucent);
    MSHookMessageEx(bar, msg::setTitleTextAttributes.sel(), &logTitleAttributes, &origTitleAttributes);
    objc::Class pane = objc::objc_getClass("VitreoPrefsListController");
    MSHookMessageEx(pane, msg::viewWillAppear.sel(), &logWillAppear, &origWillAppear);
    MSHookMessageEx(pane, msg::viewDidAppear.sel(), &logDidAppear, &origDidAppear);
    MSHookMessageEx(pane, msg::viewWillDisappear.sel(), &logWillDisappear, &origWillDisappear);
  }
};

TEST_F(BarTest, ColoursComeBeforeTheTransitionAndTheWhiteTitleOnlyOnceOnScreen) {
  open();
  // The enclosing bar exists only once the page is open. From here on the log leaves out other
  // bars, such as that of the controller directly around the page.
  watchedBar = objc::cast<ui::NavigationBar>(msg::navigationBar(app.enclosingNavigationController())).get();
  ASSERT_TRUE(watchedBar);
  // Opening has already logged an appearance of its own; it is dropped so that the list holds just
  // one departure and one return.
  events.clear();
  app.disappear();
  app.appear();
  // On leaving, the title turns black for the next page. On return, the four other changes come in
  // the will-step, but the white title waits for the did-step.
  const std::vector<std::string> expected = {
      "viewWillDisappear:",    "bar.title #000000FF",    "viewWillAppear:",
      "bar.barTint #292B7AFF", "bar.shadow empty image", "bar.tint #FFFFFFFF",
      "bar.translucent off",   "viewDidAppear:",         "bar.title #FFFFFFFF",
  };
  EXPECT_EQ(events, expected);

  settings::PaneState state = app.state();
  EXPECT_EQ(hex(state.barTitleColor), "#FFFFFFFF");
  EXPECT_EQ(hex(state.barTintColor), "#292B7AFF");
  EXPECT_FALSE(state.barTranslucent);
  EXPECT_FALSE(state.barHairline);
}

TEST_F(BarTest, WithoutAnEnclosingNavigationControllerThePaneStylesNoBar) {
  // A page on its own: no bar is touched at all.
  id alone = msg::init(msg::alloc(objc::objc_getClass("VitreoPrefsListController")));
  msg::setBundlePath(alone, "/Library/PreferenceBundles/VitreoPrefs.bundle"_ns);
  // Asking for the view loads it, so the page is set up before the appearance steps are sent by
  // hand.
  msg::view(alone);
  msg::viewWillAppear(alone, false);
  msg::viewDidAppear(alone, false);
  msg::viewWillDisappear(alone, false);
  // No bar is being singled out here, so a change to any bar at all would show up between the
  // three steps.
  EXPECT_EQ(events, (std::vector<std::string>{"viewWillAppear:", "viewDidAppear:", "viewWillDisappear:"}));

  // A page in one navigation controller: only the base styles that controller's own bar, before the page's
  // steps; the page itself changes nothing (no shadow image, no title colour on leaving).
  events.clear();
  id page = msg::init(msg::alloc(objc::objc_getClass("VitreoPrefsListController")));
  id nav = msg::initWithRootViewController(msg::alloc(UINavigationController), page);
  msg::view(nav);
  msg::viewWillAppear(nav, false);
  msg::viewDidAppear(nav, false);
  msg::viewWillDisappear(nav, false);
  // The base's changes are listed under the will-step because the hook logs the step's name before
  // it runs the original, which leads to the base's code.
  const std::vector<std::string> expected = {
      "viewWillAppear:",     "bar.barTint #292B7AFF", "bar.tint #FFFFFFFF", "bar.title #FFFFFFFF",
      "bar.translucent off", "viewDidAppear:",        "viewWillDisappear:",
  };
  EXPECT_EQ(events, expected);
}

// ---- Header and title views
// ----------------------------------------------------------------------------------

int headerInstalls = 0;
void (*origSetHeader)(id, SEL, id);
// Counts every installation, even of a header that is already in place, and still carries it out.
void countSetHeader(id self, SEL cmd, id view) {
  ++headerInstalls;
  origSetHeader(self, cmd, view);
}

TEST_F(PaneTest, TheHeaderStaysOneAndTheSameViewHoweverOftenItIsInstalled) {
  MSHookMessageEx(UITableView.get(), msg::setTableHeaderView.sel(), &countSetHeader, &origSetHeader);
  open();
  id table = msg::table(page());
  id header = msg::headerView(page());
  ASSERT_TRUE(header);
  // Together with the load during opening, these three reloads make four loads of the table.
  for (int i = 0; i < 3; ++i) msg::reloadData(table);
  app.scroll(-40);
  app.layout();

  int rows = 0;
  for (int64_t s = 0; s < msg::numberOfSections(table); ++s) rows += msg::numberOfRowsInSection(table, s);
  // One installation comes from viewDidLoad and one from each cell built: with 5 rows, at least 1
  // + 4 × 5 = 21. It is a lower bound because scrolling and layout may build cells again.
  EXPECT_GE(headerInstalls, 1 + 4 * rows) << "viewDidLoad, then every cell of four loads";
  EXPECT_EQ(msg::tableHeaderView(table), header);
  int shown = 0;
  // Adds one for each time the header occurs among the content's subviews, so a copy left behind
  // by repeated installation would give 2.
  for (ui::View* v : objc::cast<ui::TableView>(table)->contentView()->subviews()) shown += v == header.get();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(msg::superview(msg::headerImageView(page())), header);
}

TEST_F(PaneTest, TitleAndIconFillTheTitleViewTheBarGivesIt) {
  open();
  id titleView = msg::titleView(msg::navigationItem(page()));
  CGRect shown = msg::frame(titleView);
  // An empty title view would let the frame comparisons below pass without proving anything, so
  // its size is checked first.
  ASSERT_GT(shown.size.width, 0);
  ASSERT_GT(shown.size.height, 0);
  // The label and the icon have frames in the title view's own coordinates, so filling it means
  // its size at the origin 0, 0, wherever the bar has placed it.
  CGRect filled = CGRectMake(0, 0, shown.size.width, shown.size.height);
  EXPECT_EQ(msg::frame(msg::titleLabel(page())), filled);
  EXPECT_EQ(msg::frame(msg::iconView(page())), filled);
  EXPECT_EQ(hex(msg::textColor(msg::titleLabel(page()))), "#FFFFFFFF");
  EXPECT_EQ(msg::size(msg::image(msg::iconView(page()))), CGSizeMake(30, 30)) << "the icon at scale 2";
  EXPECT_TRUE(msg::image(msg::headerImageView(page()))) << "the banner";
  EXPECT_EQ(msg::rightBarButtonItem(msg::topItem(msg::navigationBar(app.enclosingNavigationController()))),
            msg::respringButton(page()))
      << "the enclosing bar shows the page's own item";
}

// ---- Appearance settings and the page of choices
// -----------------------------------------------------

TEST_F(PaneTest, AppearanceGettersMakeAFreshColourOnEveryCall) {
  loadBundle();
  id settings = msg::init(msg::alloc(objc::objc_getClass("VitreoAppearanceSettings")));
  struct Case {
    const char* getter;
    // A plain function pointer is enough, since the lambdas below capture nothing and receive the
    // settings object as their argument.
    id (*get)(const id&);
    const char* colour;
  };
  const Case cases[] = {
      {"tintColor", [](const id& s) { return msg::tintColor(s); }, "#292B7AFF"},
      {"statusBarTintColor", [](const id& s) { return msg::statusBarTintColor(s); }, "#FFFFFFFF"},
      {"navigationBarTitleColor", [](const id& s) { return msg::navigationBarTitleColor(s); }, "#FFFFFFFF"},
      {"navigationBarTintColor", [](const id& s) { return msg::navigationBarTintColor(s); }, "#FFFFFFFF"},
      {"tableViewCellSeparatorColor", [](const id& s) { return msg::tableViewCellSeparatorColor(s); },
       "#00000000"},
      {"navigationBarBackgroundColor", [](const id& s) { return msg::navigationBarBackgroundColor(s); },
       "#292B7AFF"},
  };
  for (const Case& c : cases) {
    // Both colours are held at the same time, so the second cannot reuse the memory of the first,
    // and different ids really mean two objects.
    id first = c.get(settings), second = c.get(settings);
    ASSERT_TRUE(first) << c.getter;
    EXPECT_NE(first, second) << c.getter << " hands out one object twice";
    EXPECT_TRUE(msg::isEqual(first, second)) << c.getter;
    EXPECT_EQ(hex(first), c.colour) << c.getter;
  }
  // The hex text rounds to whole bytes, so an alpha of 0.001 would also read as 00; this checks
  // that it is exactly zero.
  EXPECT_EQ(objc::cast<ui::Color>(msg::tableViewCellSeparatorColor(settings))->rgba().a, 0.0);
  EXPECT_FALSE(msg::translucentNavigationBar(settings));
}

TEST_F(PaneTest, TheRootPageHandsItsSettingsToTheBaseWhichStylesTheTable) {
  open();
  // The class is compared by its name, as the type exists only in the loaded bundle and not in the
  // test's own code.
  EXPECT_EQ(objc::class_getName(msg::hb_appearanceSettings(page())->isa()),
            std::string("VitreoAppearanceSettings"));
  id table = msg::table(page());
  EXPECT_EQ(hex(msg::separatorColor(table)), "#00000000");
  EXPECT_EQ(hex(msg::tintColor(table)), "#292B7AFF");
}

TEST_F(PaneTest, AListPageTakesItsTitleFromTheNavigationItemAtEachAppearance) {
  loadBundle();
  id list = msg::init(msg::alloc(objc::objc_getClass("VitreoListItemsController")));
  ASSERT_TRUE(list);
  id label = msg::titleLabel(list);
  EXPECT_EQ(msg::length(msg::text(label)), 0u) << "no title yet";
  // The label sits inside the title view, so the navigation item holds the label's superview and
  // not the label itself.
  EXPECT_EQ(msg::titleView(msg::navigationItem(list)), msg::superview(label));
  EXPECT_EQ(msg::pointSize(msg::font(label)), 17);
  EXPECT_EQ(msg::textAlignment(label), 1);

  msg::viewWillAppear(list, false);
  EXPECT_EQ(msg::length(msg::text(label)), 0u) << "a page without a title shows an empty title";

  // Two titles are needed: the second shows that the text is taken again at a later appearance and
  // not just at the first. Until then the label still holds the earlier text.
  for (const char* title : {"Blur style", "Another"}) {
    msg::setTitle(msg::navigationItem(list), msg::stringWithUTF8String(NSString, title));
    EXPECT_NE(fnd::text(msg::text(label)).value_or(""), title) << "not before the appearance";
    msg::viewWillAppear(list, false);
    EXPECT_EQ(fnd::text(msg::text(label)).value_or(""), title);
  }
}

id refuse(id, SEL) {
  return nullptr;
}

TEST_F(PaneTest, InitialisersGiveNilWhenTheBaseDoes) {
  loadBundle();
  // Both hooks may store the original here, one over the other, because refuse never calls it.
  id (*ignored)(id, SEL) = nullptr;
  // The base classes are hooked, not the bundle's own. The bundle's initialisers still run, get
  // nil from their superclass and have to pass it on.
  MSHookMessageEx(HBRootListController.get(), msg::init.sel(), &refuse, &ignored);
  MSHookMessageEx(PSListItemsController.get(), msg::init.sel(), &refuse, &ignored);
  objc::Class settingsClass = objc::objc_getClass("VitreoAppearanceSettings");
  // The count is taken before the initialisers run, so an unchanged number shows that the page
  // gave up before making its appearance settings.
  size_t settingsBefore = settingsClass->instanceCount();
  EXPECT_EQ(msg::init(msg::alloc(objc::objc_getClass("VitreoPrefsListController"))), nullptr);
  EXPECT_EQ(msg::init(msg::alloc(objc::objc_getClass("VitreoListItemsController"))), nullptr);
  EXPECT_EQ(settingsClass->instanceCount(), settingsBefore) << "nothing else was made";
}

}  // namespace
