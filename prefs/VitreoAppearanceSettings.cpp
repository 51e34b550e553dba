// The pane's colours and bar options, from which the root page's base styles it. Each getter makes a new
// colour object on every call.
#include "VitreoPrefs.h"

static id tintColor(id, SEL) {
  return accentColor();
}

static id statusBarTintColor(id, SEL) {
  return msg::whiteColor(UIColor);
}

static id navigationBarTitleColor(id, SEL) {
  return msg::whiteColor(UIColor);
}

static id navigationBarTintColor(id, SEL) {
  return msg::whiteColor(UIColor);
}

static id tableViewCellSeparatorColor(id, SEL) {
  return msg::colorWithWhite_alpha(UIColor, 0.0, 0.0);
}

static id navigationBarBackgroundColor(id, SEL) {
  return accentColor();
}

static bool translucentNavigationBar(id, SEL) {
  return false;
}

void registerVitreoAppearanceSettings() {
  objc::ClassBuilder<ivars::VitreoAppearanceSettings>("VitreoAppearanceSettings", HBAppearanceSettings)
      .imp(msg::tintColor, &tintColor)
      .imp(msg::statusBarTintColor, &statusBarTintColor)
      .imp(msg::navigationBarTitleColor, &navigationBarTitleColor)
      .imp(msg::navigationBarTintColor, &navigationBarTintColor)
      .imp(msg::tableViewCellSeparatorColor, &tableViewCellSeparatorColor)
      .imp(msg::navigationBarBackgroundColor, &navigationBarBackgroundColor)
      .imp(msg::translucentNavigationBar, &translucentNavigationBar);
}
