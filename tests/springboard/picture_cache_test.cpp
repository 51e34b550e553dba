// SpringBoard's pictures kept in the device root: drawn once, read back after, and drawn again whenever the
// file is not exactly the picture asked for.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "device/paths.h"
#include "device_root.h"
#include "picture_cache.h"

namespace {

namespace fs = std::filesystem;
using springboard::cachedPicture;
using springboard::CachedPicture;
using springboard::PictureKey;

// A 640 × 480 picture (over the pixel pool's size, like the wallpaper) whose every byte depends on its place.
constexpr int kWidth = 640, kHeight = 480;

cg::Bitmap pattern() {
  cg::Bitmap b(kWidth, kHeight);
  for (size_t i = 0; i < b.pixels.size(); ++i) b.pixels[i] = uint8_t(i * 7 + i / 4093);
  return b;
}

class PictureCacheTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "vitreo-outside-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    outside = pattern;
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(outside, error);
    DeviceRootTest::TearDown();
  }
  CachedPicture ask(const PictureKey& key = PictureKey().add(1.0)) {
    return cachedPicture("test", key, kWidth, kHeight, true, [this] {
      ++drawn;
      return pattern();
    });
  }
  fs::path file() const { return springboard::pictureCachePath("test"); }
  std::vector<uint8_t> bytes() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void expectPattern(const CachedPicture& picture) {
    ASSERT_TRUE(picture.pixels);
    EXPECT_EQ(picture.pixels->width, kWidth);
    EXPECT_EQ(picture.pixels->height, kHeight);
    EXPECT_TRUE(picture.pixels->pixels == pattern().pixels);
  }
  // A death test's child runs the test afresh, in a device root of its own: it is told the parent's (and
  // keeps it when it comes by the line that tells it), then works there.
  void shareRootWithChild() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child has none of this process's threads
    ::setenv("VITREO_TEST_PARENT_ROOT", root.c_str(), 0);
  }
  void useParentRoot() {
    std::error_code error;
    fs::remove_all(root, error);
    fs::remove_all(outside, error);
    device::setRoot(std::getenv("VITREO_TEST_PARENT_ROOT"));
  }
  // The files of the cache's folder.
  std::vector<fs::path> cacheFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(file().parent_path(), error))
      files.push_back(entry.path());
    return files;
  }
  int drawn = 0;
  fs::path outside;  // a folder beside the device root
};

TEST_F(PictureCacheTest, FirstAskDrawsAndLaterAsksReadTheSamePixelsBack) {
  CachedPicture first = ask();
  EXPECT_FALSE(first.fromCache);
  expectPattern(first);
  // Asked again while it may still be waiting to be written: the drawn picture, not a second drawing.
  CachedPicture pending = ask();
  EXPECT_TRUE(pending.fromCache);
  expectPattern(pending);
  springboard::finishPictureWrites();
  EXPECT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(bytes().size(), 16384 + size_t(kWidth) * kHeight * 4);
  for (int i = 0; i < 2; ++i) {
    CachedPicture again = ask();
    EXPECT_TRUE(again.fromCache);
    expectPattern(again);
  }
  EXPECT_EQ(drawn, 1);
}

TEST_F(PictureCacheTest, AnotherKeyOrSizeIsDrawnAgain) {
  ask();
  EXPECT_FALSE(ask(PictureKey().add(2.0)).fromCache);
  EXPECT_FALSE(cachedPicture("test", PictureKey().add(2.0), kWidth, kHeight - 1, true, [] {
                 return cg::Bitmap(kWidth, kHeight - 1);
               }).fromCache);
  EXPECT_EQ(drawn, 2);
}

// A cache file that is not exactly the picture asked for is never trusted: it is drawn again, with the right
// pixels and no crash, and the file is written anew.
TEST_F(PictureCacheTest, BrokenFilesAreDrawnAgainAndReplaced) {
  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> breakIt;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"header only", [](auto& b) { b.resize(32); }},
      {"cut in the pixels", [](auto& b) { b.resize(b.size() - 1); }},
      {"a byte longer", [](auto& b) { b.push_back(0); }},
      {"another magic", [](auto& b) { b[0] ^= 1; }},
      {"another format version", [](auto& b) { b[8] ^= 1; }},
      {"another width", [](auto& b) { b[12] ^= 1; }},
      {"not opaque", [](auto& b) { b[20] = 0; }},
      {"another build or key", [](auto& b) { b[27] ^= 0x40; }},
  };
  ask();
  springboard::finishPictureWrites();
  const std::vector<uint8_t> good = bytes();
  ASSERT_GT(good.size(), size_t(kWidth) * kHeight * 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> broken = good;
    c.breakIt(broken);
    fs::remove(file());
    writeBytes(file(), broken);
    int before = drawn;
    CachedPicture picture = ask();
    EXPECT_FALSE(picture.fromCache);
    EXPECT_EQ(drawn, before + 1);
    expectPattern(picture);
    springboard::finishPictureWrites();
    EXPECT_TRUE(bytes() == good);
  }
}

// A cache file that is a link out of the device root is neither read nor written through.
TEST_F(PictureCacheTest, LinksOutOfTheRootAreNotFollowed) {
  ask();
  springboard::finishPictureWrites();
  const std::vector<uint8_t> good = bytes();
  const fs::path elsewhere = outside / "picture";
  writeBytes(elsewhere, good);
  fs::remove(file());
  fs::create_symlink(elsewhere, file());
  CachedPicture picture = ask();
  EXPECT_FALSE(picture.fromCache);
  expectPattern(picture);
  springboard::finishPictureWrites();
  EXPECT_FALSE(fs::is_symlink(file()));  // replaced, not written through
  std::ifstream in(elsewhere, std::ios::binary);
  EXPECT_TRUE(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == good);
}

// A folder of the cache path that links out of the root: nothing is read there and nothing written.
TEST_F(PictureCacheTest, AFolderLinkedOutOfTheRootHoldsNoCache) {
  fs::path folder = root / "var/mobile/Library/Caches/com.apple.springboard";
  fs::create_directories(folder);
  fs::create_symlink(outside, folder / "Pictures");
  EXPECT_TRUE(file().empty());
  EXPECT_FALSE(ask().fromCache);
  EXPECT_FALSE(ask().fromCache);
  EXPECT_EQ(drawn, 2);
  springboard::finishPictureWrites();
  EXPECT_TRUE(fs::is_empty(outside));
}

// The pictures are written after the caller has gone on: a process that exits right after drawing still
// leaves them whole for the next start, and nothing but the picture itself is left in the folder.
TEST_F(PictureCacheTest, APictureDrawnJustBeforeExitIsWrittenForTheNextStart) {
  shareRootWithChild();
  EXPECT_EXIT(
      {
        useParentRoot();
        ask();
        std::exit(drawn == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("VITREO_TEST_PARENT_ROOT");
  ASSERT_TRUE(fs::is_regular_file(file()));
  CachedPicture next = ask();
  EXPECT_TRUE(next.fromCache);
  expectPattern(next);
  EXPECT_EQ(drawn, 0);
  EXPECT_EQ(cacheFiles(), std::vector<fs::path>{file()});
}

// A start killed while its pictures are written (here: ended without its exit's work, at once) leaves the
// whole picture or none, never a part of it under any name, and the next start gets the right pixels.
TEST_F(PictureCacheTest, AStartEndedWhileWritingLeavesTheWholePictureOrNone) {
  shareRootWithChild();
  EXPECT_EXIT(
      {
        useParentRoot();
        ask();
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("VITREO_TEST_PARENT_ROOT");
  const std::vector<fs::path> left = cacheFiles();
  EXPECT_TRUE(left.empty() || left == std::vector<fs::path>{file()});
  CachedPicture next = ask();
  EXPECT_EQ(next.fromCache, !left.empty());
  expectPattern(next);
}

}  // namespace
