// A device root with the built tweak to install in it, and a SpringBoard host to boot on it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <span>
#include <string>

#include "darwin/notify.h"
#include "device/files.h"
#include "device/install.h"
#include "device/paths.h"
#include "device_root.h"
#include "dispatch/dispatch.h"
#include "objc/runtime.h"
#include "plist/property_list.h"
#include "springboard/host.h"
#include "vitreo/settings.h"

class DeviceTest : public DeviceRootTest {
 protected:
  void installTweak() { ASSERT_TRUE(device::installTweak(VITREO_TWEAK_LIBRARY)); }

  // Writes the preference file the pane would write.
  void writePreferences(const plist::Dictionary& values) {
    ASSERT_TRUE(plist::writeFileAtomically(device::hostPath(kPreferences), plist::Value(values)));
  }
  // Posts the reload notification, as the pane does after each change, and lets the main queue deliver it.
  void postReload() {
    ASSERT_TRUE(darwin::post(kReload));
    dispatch::main::drain();
  }
  // Writes the preference file and posts the reload.
  void changePreferences(const plist::Dictionary& values) {
    writePreferences(values);
    postReload();
  }
  void writePreferenceBytes(const std::string& bytes) {
    auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_TRUE(device::writeFileAtomically(device::hostPath(kPreferences), data));
  }

  // Live objects of the kinds a lock cycle makes, and of every kind: what must come back to its count.
  static std::array<size_t, 4> liveObjects() {
    return {objc::objc_getClass("UIImageView")->instanceCount(),
            objc::objc_getClass("UIImage")->instanceCount(), objc::objc_getClass("UIView")->instanceCount(),
            objc::Object::liveCount()};
  }

  // A symbol the tweak exports, once the host has loaded it.
  template <class T>
  T* tweakSymbol(const char* name) {
    void* library = dlopen(device::hostPath("/Library/MobileSubstrate/DynamicLibraries/Vitreo.dylib").c_str(),
                           RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << "the tweak is not loaded";
    return library ? static_cast<T*>(dlsym(library, name)) : nullptr;
  }

  static constexpr const char* kPreferences = kPreferencesPath;
  static constexpr const char* kReload = kReloadNotification;
  springboard::Host host;
};
