// A fresh device root per test with the preference bundle installed, and the Settings app to open it in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "device/install.h"
#include "device/paths.h"
#include "device_root.h"
#include "dispatch/dispatch.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "objc/runtime.h"
#include "preferences/Preferences.h"
#include "settings/app.h"
#include "uikit/UIKit.h"
#include "uikit/views.h"
#include "vitreo/settings.h"

namespace msg {
inline constexpr objc::Message<"titleLabel", objc::id()> titleLabel;
inline constexpr objc::Message<"iconView", objc::id()> iconView;
inline constexpr objc::Message<"headerView", objc::id()> headerView;
inline constexpr objc::Message<"headerImageView", objc::id()> headerImageView;
inline constexpr objc::Message<"respringButton", objc::id()> respringButton;
}  // namespace msg

class PaneTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    ASSERT_TRUE(device::installPreferenceBundle(std::filesystem::path(VITREO_PREFS_BUNDLE)));
  }

  void open() {
    auto opened = app.open();
    ASSERT_TRUE(opened) << opened.error();
  }
  objc::id page() const { return app.rootController(); }

  // The bundle's classes without opening the pane, for pages made by hand.
  void loadBundle() {
    auto entry = settings::readEntry("VitreoPrefs");
    ASSERT_TRUE(entry) << entry.error();
    auto bundle = settings::loadBundle(*entry);
    ASSERT_TRUE(bundle) << bundle.error();
  }

  static constexpr const char* kPreferences = kPreferencesPath;
  static constexpr const char* kReload = kReloadNotification;
  settings::App app;
};

// A colour as "#RRGGBBAA", or "nil".
inline std::string hex(const objc::id& colour) {
  auto c = objc::cast<ui::Color>(colour);
  if (!c) return "nil";
  auto byte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  char text[16];
  std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", byte(c->rgba().r), byte(c->rgba().g),
                byte(c->rgba().b), byte(c->rgba().a));
  return text;
}
