// Files: writePng replaces a file whole or not at all and leaves nothing behind; decodeFile reads only
// regular files within the byte limit, without blocking.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cg/codec.h"
#include "codec_test_support.h"
#include "temp_dir.h"

namespace codec_test {
namespace {

namespace fs = std::filesystem;

using CodecFiles = TempDirTest;

TEST_F(CodecFiles, AWrittenPngDecodesFromItsFileAndNothingElseIsLeft) {
  const cg::Bitmap first = bitmapOf(2, 1, {{255, 0, 0, 255}, {10, 20, 30, 128}});
  const cg::Bitmap second = solid(3, 3, {0, 0, 200, 255});
  const fs::path file = dir / "frames" / "frame.png";  // the folder is made as needed

  ASSERT_TRUE(cg::codec::writePng(file, first));
  auto image = cg::codec::decodeFile(file);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixelsOf(image->bitmap()), pixelsOf(first));

  ASSERT_TRUE(cg::codec::writePng(file, second, /*opaque=*/true));
  image = cg::codec::decodeFile(file);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixelsOf(image->bitmap()), pixelsOf(second));
  EXPECT_TRUE(image->isOpaque());
  EXPECT_EQ(entries(dir / "frames"), std::vector<std::string>{"frame.png"});
}

TEST_F(CodecFiles, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const fs::path file = dir / "frame.png";
  ASSERT_TRUE(cg::codec::writePng(file, solid(1, 1, {1, 2, 3, 255})));
  const Bytes before = cg::codec::encodePng(solid(1, 1, {1, 2, 3, 255}));

  EXPECT_FALSE(cg::codec::writePng(file, cg::Bitmap()));                              // nothing to write
  EXPECT_FALSE(cg::codec::writePng(file / "inside.png", solid(1, 1, {0, 0, 0, 0})));  // parent is a file
  EXPECT_FALSE(cg::codec::writePng(dir, solid(1, 1, {0, 0, 0, 0})));  // a folder is in the way
  EXPECT_EQ(entries(dir), std::vector<std::string>{"frame.png"});
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), before);
}

TEST_F(CodecFiles, OnlyARegularFileWithinTheByteLimitIsDecoded) {
  const Bytes png = cg::codec::encodePng(solid(4, 4, {9, 9, 9, 255}));
  writeBytes(dir / "art.png", png);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);  // opening it for reading would wait for a writer
  fs::create_directory(dir / "folder");

  EXPECT_TRUE(cg::codec::decodeFile(dir / "art.png", {.maxBytes = png.size()}));
  EXPECT_FALSE(cg::codec::decodeFile(dir / "art.png", {.maxBytes = png.size() - 1}));
  EXPECT_FALSE(cg::codec::decodeFile(dir / "missing.png"));
  EXPECT_FALSE(cg::codec::decodeFile(dir / "pipe"));
  EXPECT_FALSE(cg::codec::decodeFile(dir / "folder"));
  EXPECT_FALSE(cg::codec::decodeFile(""));
}

}  // namespace
}  // namespace codec_test
