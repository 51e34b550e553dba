// Atomic whole-file writes: a file given in parts, and writers racing on one destination.
#include "device/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "device/paths.h"
#include "temp_dir.h"

namespace device {
namespace {

namespace fs = std::filesystem;

class AtomicWrites : public TempDirTest {};

// Threads of one process writing the same file at once each replace it whole (no two share a temporary
// name), and every version read is one of the whole ones, its parts in order.
TEST_F(AtomicWrites, RacingWritersOfPartsEachLeaveAWholeFileAndNoTemporaryOne) {
  const fs::path path = dir / "cache/picture.pixels";
  auto version = [](uint8_t v) {
    return std::pair{std::vector<uint8_t>(100, v), std::vector<uint8_t>(300000, uint8_t(v + 1))};
  };
  std::vector<std::thread> writers;
  for (uint8_t v : {10, 20, 30, 40})
    writers.emplace_back([&, v] {
      const auto [head, body] = version(v);
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(writeFileAtomically(path, {head, body}, 0640, false));
    });
  for (std::thread& writer : writers) writer.join();
  const auto bytes = readFileBounded(path, SIZE_MAX);
  ASSERT_TRUE(bytes);
  const auto [head, body] = version((*bytes)[0]);
  std::vector<uint8_t> whole = head;
  whole.insert(whole.end(), body.begin(), body.end());
  EXPECT_EQ(*bytes, whole);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"picture.pixels"});
}

// Writes beneath a scratch root (removed when its run ends) are not waited onto the disk; every other path,
// a sibling folder whose name starts like the root's included, still is.
TEST_F(AtomicWrites, OnlyPathsInsideAScratchRootCountAsScratch) {
  const fs::path root = dir / "root";
  const std::vector<std::pair<fs::path, bool>> cases = {
      {root / "var/mobile/Library/Preferences/prefs.plist", true},
      {root / "a/../b", true},
      {root, false},
      {dir / "root2/file", false},
      {root / "../outside", false},
      {dir / "file", false},
  };
  for (bool scratch : {true, false}) {
    setRoot(root, scratch);
    for (const auto& [path, inside] : cases) {
      SCOPED_TRACE(path.string() + (scratch ? " (scratch)" : ""));
      EXPECT_EQ(inScratchRoot(path), scratch && inside);
    }
  }
  setRoot(root, true);
  EXPECT_TRUE(writeFileAtomically(root / "x/file", std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(readFileBounded(root / "x/file", 3), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace device
