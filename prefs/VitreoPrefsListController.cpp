// The root page: the settings cells of the "root" list, the styled enclosing bar, the title that gives way to
// the icon as the list scrolls, the stretching banner, and the Apply button that restarts SpringBoard.
#include <algorithm>

#include "VitreoPrefs.h"

// The bar of the navigation controller that encloses the page's own one.
static id enclosingBar(id self) {
  // The first navigationController answers the controller that holds the page, the second the one
  // around that. The bar is looked up on every call and not kept.
  return msg::navigationBar(msg::navigationController(msg::navigationController(self)));
}

// Builds everything in the navigation item. Title and icon are stacked in the same place, and
// scrollViewDidScroll later decides by alpha which one shows.
static id init(id self, SEL) {
  self = msg::init.super(VitreoPrefsListController, self);
  if (!self) return nil;

  msg::hb_setAppearanceSettings(self, msg::init(msg::alloc(VitreoAppearanceSettings)));

  // The page is the button's target, so a tap sends respring: to it with the button as argument,
  // which respring ignores.
  msg::setRespringButton(self, msg::initWithTitle_style_target_action(msg::alloc(UIBarButtonItem), "Apply"_ns,
                                                                      0, self, msg::respring.sel()));
  msg::setTintColor(msg::respringButton(self), msg::whiteColor(UIColor));
  msg::setRightBarButtonItem(msg::navigationItem(self), msg::respringButton(self));

  // An empty container comes first, because the label and icon are added to it and pinned to its
  // edges below.
  msg::setTitleView(msg::navigationItem(self), msg::init(msg::alloc(UIView)));

  msg::setTitleLabel(self, newTitleLabel("Vitreo"_ns));
  msg::addSubview(msg::titleView(msg::navigationItem(self)), msg::titleLabel(self));

  msg::setIconView(self, msg::initWithFrame(msg::alloc(UIImageView), CGRectMake(0, 0, 10, 10)));
  msg::setContentMode(msg::iconView(self), 1);
  msg::setImage(msg::iconView(self),
                msg::imageWithContentsOfFile(
                    UIImage, "/Library/PreferenceBundles/VitreoPrefs.bundle/Asset2@2x.png"_ns));
  // Otherwise the autoresizing mask would add constraints of its own that conflict with the edge
  // ones. newTitleLabel does the same for the label.
  msg::setTranslatesAutoresizingMaskIntoConstraints(msg::iconView(self), false);
  // Starts hidden, the state scrollViewDidScroll gives for any offset up to 200.
  msg::setAlpha(msg::iconView(self), 0.0);
  msg::addSubview(msg::titleView(msg::navigationItem(self)), msg::iconView(self));

  // Activated only after both views are in the container: constraints between views without a
  // common ancestor raise an exception.
  msg::activateConstraints(NSLayoutConstraint, edgeConstraints({msg::titleLabel(self), msg::iconView(self)},
                                                               msg::titleView(msg::navigationItem(self))));

  return self;
}

// Loads the list on the first call and keeps it in the base class's _specifiers, so later calls
// answer the same array.
static id specifiers(id self, SEL) {
  auto* page = objc::as<ivars::VitreoPrefsListController>(self);
  if (page->_specifiers) return page->_specifiers;
  page->_specifiers = msg::loadSpecifiersFromPlistName_target(self, "root"_ns, self);
  return page->_specifiers;
}

static void viewDidLoad(id self, SEL) {
  msg::viewDidLoad.super(VitreoPrefsListController, self);

  // The table takes the header's height from this frame, and the 200 must match the 200 in
  // scrollViewDidScroll.
  msg::setHeaderView(self, msg::initWithFrame(msg::alloc(UIView), CGRectMake(0, 0, 200, 200)));
  msg::setHeaderImageView(self, msg::initWithFrame(msg::alloc(UIImageView), CGRectMake(0, 0, 200, 200)));

  msg::setContentMode(msg::headerImageView(self), 2);
  msg::setImage(
      msg::headerImageView(self),
      msg::imageWithContentsOfFile(UIImage, "/Library/PreferenceBundles/VitreoPrefs.bundle/vytra.png"_ns));
  msg::setTranslatesAutoresizingMaskIntoConstraints(msg::headerImageView(self), false);
  msg::addSubview(msg::headerView(self), msg::headerImageView(self));

  msg::activateConstraints(NSLayoutConstraint,
                           edgeConstraints({msg::headerImageView(self)}, msg::headerView(self)));

  msg::setTableHeaderView(msg::table(self), msg::headerView(self));
}

static id tableView_cellForRowAtIndexPath(id self, SEL, id tableView, id indexPath) {
  // Hands the table the same header view for every cell, before the base class makes the cell.
  msg::setTableHeaderView(tableView, msg::headerView(self));
  return msg::tableView_cellForRowAtIndexPath.super(VitreoPrefsListController, self, tableView, indexPath);
}

// The enclosing bar belongs to a controller outside the page, so its style is set again on every
// appearance.
static void viewWillAppear(id self, SEL, bool animated) {
  msg::viewWillAppear.super(VitreoPrefsListController, self, animated);
  msg::setBarTintColor(enclosingBar(self), accentColor());
  // An empty image takes the place of the bar's default shadow line.
  msg::setShadowImage(enclosingBar(self), msg::new_(UIImage));
  msg::setTintColor(enclosingBar(self), msg::whiteColor(UIColor));
  msg::setTranslucent(enclosingBar(self), false);
}

static void viewDidAppear(id self, SEL, bool animated) {
  msg::viewDidAppear.super(VitreoPrefsListController, self, animated);
  msg::setTitleTextAttributes(
      enclosingBar(self), NSDictionaryLiteral({{NSForegroundColorAttributeName, msg::whiteColor(UIColor)}}));
}

// Undoes viewDidAppear's white title text, since the bar can outlive the page and show other
// titles.
static void viewWillDisappear(id self, SEL, bool animated) {
  msg::viewWillDisappear.super(VitreoPrefsListController, self, animated);
  msg::setTitleTextAttributes(
      enclosingBar(self), NSDictionaryLiteral({{NSForegroundColorAttributeName, msg::blackColor(UIColor)}}));
}

static void scrollViewDidScroll(id self, SEL, id scrollView) {
  CGFloat y = msg::contentOffset(scrollView).y;

  // The switch is strict: at exactly 200 the title still shows, and at 201 the icon replaces it.
  // Every scroll step sets both alphas, so they stay opposite.
  double iconAlpha = y > 200 ? 1.0 : 0.0;
  double titleAlpha = y > 200 ? 0.0 : 1.0;
  msg::animateWithDuration_animations(UIView, 0.2, [self, iconAlpha, titleAlpha] {
    msg::setAlpha(msg::iconView(self), iconAlpha);
    msg::setAlpha(msg::titleLabel(self), titleAlpha);
  });

  // Pulling down gives a negative y. At -50 the banner starts at -50 and is 250 high, so its
  // bottom stays at 200; at 80, top is 0 and the height stays 200.
  CGFloat top = std::min(y, 0.0);
  CGFloat width = msg::frame(msg::headerView(self)).size.width;
  msg::setFrame(msg::headerImageView(self), CGRectMake(0, top, width, 200 - top));
}

static void respring(id, SEL, id) {
  id task = msg::init(msg::alloc(NSTask));
  msg::setLaunchPath(task, "/usr/bin/killall"_ns);
  // Path and arguments must be set before launch, which starts the command and returns without
  // waiting for it to end.
  msg::setArguments(task, NSArrayLiteral({"backboardd"_ns}));
  msg::launch(task);
}

void registerVitreoPrefsListController() {
  using Page = ivars::VitreoPrefsListController;
  // The setters used in init and viewDidLoad exist through the property entries, and the button's
  // tap reaches respring through its imp entry.
  objc::ClassBuilder<Page>("VitreoPrefsListController", HBRootListController)
      .imp(msg::init, &init)
      .imp(msg::specifiers, &specifiers)
      .imp(msg::viewDidLoad, &viewDidLoad)
      .imp(msg::tableView_cellForRowAtIndexPath, &tableView_cellForRowAtIndexPath)
      .imp(msg::viewWillAppear, &viewWillAppear)
      .imp(msg::viewDidAppear, &viewDidAppear)
      .imp(msg::viewWillDisappear, &viewWillDisappear)
      .imp(msg::scrollViewDidScroll, &scrollViewDidScroll)
      .imp(msg::respring, &respring)
      .property<&Page::respringButton>(msg::respringButton, msg::setRespringButton)
      .property<&Page::_headerView>(msg::headerView, msg::setHeaderView)
      .property<&Page::_headerImageView>(msg::headerImageView, msg::setHeaderImageView)
      .property<&Page::_titleLabel>(msg::titleLabel, msg::setTitleLabel)
      .property<&Page::_iconView>(msg::iconView, msg::setIconView);
}
