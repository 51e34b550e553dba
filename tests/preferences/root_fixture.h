// A device root per test, with helpers to lay out a preference bundle's resources in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device/paths.h"
#include "device_root.h"
#include "dispatch/dispatch.h"
#include "foundation/Foundation.h"
#include "foundation/objects.h"
#include "plist/property_list.h"

class RootTest : public DeviceRootTest {
 protected:
  // Writes `bytes` to a device path.
  void writeFile(const std::string& devicePath, const std::string& bytes) {
    auto file = device::hostPath(devicePath);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  // A specifier list of these items, as XML.
  static std::string list(const plist::Array& items) {
    auto bytes = plist::serialize(plist::Value(plist::Dictionary{{"items", items}}), plist::Format::Xml);
    return std::string(bytes.begin(), bytes.end());
  }

  static constexpr const char* kBundle = "/Library/PreferenceBundles/Test.bundle";
};
