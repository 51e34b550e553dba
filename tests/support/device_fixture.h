// A device root with the built tweak to install in it, and a SpringBoard host to boot on it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "device/install.h"
#include "device/paths.h"
#include "device_root.h"
#include "dispatch/dispatch.h"
#include "plist/property_list.h"
#include "springboard/host.h"

class DeviceTest : public DeviceRootTest {
 protected:
  void installTweak() { ASSERT_TRUE(device::installTweak(VITREO_TWEAK_LIBRARY)); }

  // Writes the preference file the pane would write.
  void writePreferences(const plist::Dictionary& values) {
    ASSERT_TRUE(plist::writeFileAtomically(device::hostPath(kPreferences), plist::Value(values)));
  }
  void writePreferenceBytes(const std::string& bytes) {
    auto file = device::hostPath(kPreferences);
    std::filesystem::create_directories(file.parent_path());
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }

  // A symbol the tweak exports, once the host has loaded it.
  template <class T>
  T* tweakSymbol(const char* name) {
    void* library = dlopen(device::hostPath("/Library/MobileSubstrate/DynamicLibraries/Vitreo.dylib").c_str(),
                           RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << "the tweak is not loaded";
    return library ? static_cast<T*>(dlsym(library, name)) : nullptr;
  }

  static constexpr const char* kPreferences = "/var/mobile/Library/Preferences/com.ondrel.vitreo.plist";
  springboard::Host host;
};
