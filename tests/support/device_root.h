// A fresh device root for each test, made before the test and removed after it; the test's thread is the main
// thread of its app.
#pragma once

#include <filesystem>

#include "device/paths.h"
#include "dispatch/dispatch.h"
#include "temp_dir.h"

class DeviceRootTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root = dir;
    device::setRoot(root);
    dispatch::main::bindToCurrentThread();
  }

  std::filesystem::path root;
};
