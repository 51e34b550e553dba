// A fresh device root for each test, made before the test and removed after it; the test's thread is the main
// thread of its app.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "device/paths.h"
#include "dispatch/dispatch.h"

class DeviceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vitreo-device-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    device::setRoot(root);
    dispatch::main::bindToCurrentThread();
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }

  std::filesystem::path root;
};
