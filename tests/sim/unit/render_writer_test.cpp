// Renders written in the background: what an app hands over becomes the file, in the order rendered, and a
// write that fails after the render was answered is still reported, at the render's line.
#include "render_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>
#include <vector>

#include "cg/codec.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RenderWriterTest : public TempDirTest {};

// A picture of `shade` with a pixel that differs, so that a mix-up of pictures or rows shows.
cg::Bitmap picture(int width, int height, uint8_t shade) {
  cg::Bitmap b(width, height);
  for (size_t i = 0; i < b.pixels.size(); i += 4)
    b.pixels[i] = shade, b.pixels[i + 1] = uint8_t(i / 4 % 251), b.pixels[i + 2] = 7, b.pixels[i + 3] = 255;
  b.row(height - 1)[0] = uint8_t(shade + 1);
  return b;
}

// What the app does with a render's target: the memory file, opened by its path, set to the rows' size and
// the rows written into it whole.
void handOver(const sim::RenderWriter::Target& target, const cg::Bitmap& pixels) {
  int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << target.path;
  ASSERT_EQ(::ftruncate(fd, off_t(pixels.pixels.size())), 0);
  ASSERT_EQ(::write(fd, pixels.pixels.data(), pixels.pixels.size()), ssize_t(pixels.pixels.size()));
  ::close(fd);
}

// Every file beneath `folder`, as paths relative to it.
std::vector<fs::path> filesBeneath(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), folder));
  return found;
}

bool samePixels(const cg::Bitmap& a, const cg::Bitmap& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

TEST_F(RenderWriterTest, TheFileIsTheLastRenderAndEachWriteIsToldWithItsRows) {
  sim::RenderWriter writer(dir);
  std::vector<std::pair<fs::path, cg::Bitmap>> told;
  writer.onWritten([&told](const fs::path& file, std::span<const uint8_t> rows, int width, int height) {
    cg::Bitmap pixels = cg::Bitmap::uninitialised(width, height);
    std::copy(rows.begin(), rows.end(), pixels.pixels.begin());
    told.emplace_back(file, std::move(pixels));
  });
  const fs::path file = dir / "twice.png", other = dir / "other.png";
  const cg::Bitmap first = picture(40, 30, 10), second = picture(40, 30, 90), third = picture(8, 8, 200);
  // (A render of another size at another shrink factor, as on a device, whose screen keeps its size.)
  for (auto [to, pixels] : {std::pair{file, &first}, {other, &third}, {file, &second}}) {
    auto target = writer.prepare(to, to == other ? 2 : 1);
    ASSERT_TRUE(target) << target.error();
    handOver(*target, *pixels);
    writer.write(*target, to, pixels->width, pixels->height, "x.scenario:1");
  }
  {
    auto waited = writer.wait();
    ASSERT_TRUE(waited) << waited.error();
  }
  auto read = cg::codec::decodeFile(file);
  ASSERT_TRUE(read);
  EXPECT_TRUE(samePixels(read->bitmap(), second)) << "the later render of the same file wins";
  ASSERT_EQ(told.size(), 3u);
  const std::pair<fs::path, const cg::Bitmap*> expected[] = {
      {file, &first}, {other, &third}, {file, &second}};
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].first, expected[i].first) << i;
    EXPECT_TRUE(samePixels(told[i].second, *expected[i].second)) << i;
  }
}

// Full frames and shrunk ones take turns (the pane and its sheet tiles): each kind gets back a memory file
// of its own size, whose pages the app writes over (and the writer reads through the view it kept), rather
// than one it must shrink or grow.
TEST_F(RenderWriterTest, EachShrinkFactorGetsBackAFileOfItsSize) {
  sim::RenderWriter writer(dir);
  std::vector<int> fds;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const cg::Bitmap full = picture(40, 30, uint8_t(10 + round)), shrunk = picture(8, 8, uint8_t(90 + round));
    auto large = writer.prepare(dir / "full.png", 1);
    ASSERT_TRUE(large) << large.error();
    auto small = writer.prepare(dir / "small.png", 3);
    ASSERT_TRUE(small) << small.error();
    if (round > 0) {
      EXPECT_EQ(large->fd, fds[0]);
      EXPECT_EQ(small->fd, fds[1]);
    }
    fds = {large->fd, small->fd};
    handOver(*large, full);
    handOver(*small, shrunk);
    // The full frame's file is handed back first: the last file back is not the one the next frame needs.
    writer.write(*large, dir / "full.png", 40, 30, "x.scenario:1");
    writer.write(*small, dir / "small.png", 8, 8, "x.scenario:2");
    {
      auto waited = writer.wait();
      ASSERT_TRUE(waited) << waited.error();
    }
    for (auto [file, pixels] : {std::pair{dir / "full.png", &full}, {dir / "small.png", &shrunk}}) {
      auto read = cg::codec::decodeFile(file);
      ASSERT_TRUE(read);
      EXPECT_TRUE(samePixels(read->bitmap(), *pixels)) << file;
    }
  }
}

TEST_F(RenderWriterTest, WhatCannotBeWrittenIsRefusedAtOnceOrReportedAtItsLine) {
  sim::RenderWriter writer(dir);
  // Refused before the app is asked: a folder in the file's place, a folder that is not there.
  fs::create_directory(dir / "taken.png");
  for (const fs::path& file : {dir / "taken.png", dir / "missing" / "x.png"}) {
    auto refused = writer.prepare(file, 1);
    ASSERT_FALSE(refused) << file;
    EXPECT_EQ(refused.error(), "cannot write " + file.string());
  }
  // Found while writing: a file took the folder's place after the render was answered; the next good render
  // is still written, and the first failure is reported, once.
  fs::create_directory(dir / "gone");
  auto doomed = writer.prepare(dir / "gone" / "x.png", 1);
  ASSERT_TRUE(doomed) << doomed.error();
  handOver(*doomed, picture(4, 4, 1));
  fs::remove(dir / "gone");
  std::ofstream(dir / "gone") << "a file";
  writer.write(*doomed, dir / "gone" / "x.png", 4, 4, "x.scenario:3");
  // An app that put fewer rows than it said is no render either.
  auto shortOne = writer.prepare(dir / "short.png", 2);
  ASSERT_TRUE(shortOne) << shortOne.error();
  handOver(*shortOne, picture(4, 3, 1));
  writer.write(*shortOne, dir / "short.png", 4, 4, "x.scenario:4");
  auto fine = writer.prepare(dir / "fine.png", 1);
  ASSERT_TRUE(fine) << fine.error();
  handOver(*fine, picture(4, 4, 2));
  writer.write(*fine, dir / "fine.png", 4, 4, "x.scenario:5");
  auto waited = writer.wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(writer.failedLine(), "x.scenario:3");
  EXPECT_EQ(waited.error(), "cannot write " + (dir / "gone" / "x.png").string());
  EXPECT_TRUE(fs::is_regular_file(dir / "fine.png"));
  EXPECT_FALSE(fs::exists(dir / "short.png"));
  EXPECT_TRUE(writer.wait()) << "reported once";
}

// Regression: a memory file cut while the worker read its pages (by anything that opens its path: a tweak in
// the app, another process) ended the simulator with SIGBUS. The worker seals it first: the cut is refused,
// and the rows it hands on stay readable.
TEST_F(RenderWriterTest, AMemoryFileCannotBeCutWhileItsRenderIsRead) {
  sim::RenderWriter writer(dir);
  const cg::Bitmap pixels = picture(64, 48, 30);
  std::string path;
  int cut = 0;
  std::vector<uint8_t> seen;
  writer.onWritten([&](const fs::path&, std::span<const uint8_t> rows, int, int) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    cut = fd >= 0 ? ::ftruncate(fd, 0) : -2;
    if (fd >= 0) ::close(fd);
    seen.assign(rows.begin(), rows.end());
  });
  for (int round = 0; round < 2; ++round) {  // a fresh memory file, then one used again
    SCOPED_TRACE(round);
    auto target = writer.prepare(dir / "cut.png", 1);
    ASSERT_TRUE(target) << target.error();
    path = target->path;
    handOver(*target, pixels);
    writer.write(*target, dir / "cut.png", pixels.width, pixels.height, "x.scenario:1");
    {
      auto waited = writer.wait();
      ASSERT_TRUE(waited) << waited.error();
    }
    EXPECT_EQ(cut, -1) << "the memory file was cut under the worker";
    EXPECT_EQ(seen, std::vector<uint8_t>(pixels.pixels.begin(), pixels.pixels.end()));
  }
  // A fresh memory file (the first of its shrink factor) cut before the worker takes it is a render that
  // failed, told at its line.
  auto target = writer.prepare(dir / "short.png", 2);
  ASSERT_TRUE(target) << target.error();
  handOver(*target, pixels);
  const int fd = ::open(target->path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::ftruncate(fd, off_t(pixels.pixels.size() / 2)), 0) << "not sealed before the worker takes it";
  ::close(fd);
  writer.write(*target, dir / "short.png", pixels.width, pixels.height, "x.scenario:2");
  EXPECT_FALSE(writer.wait());
  EXPECT_EQ(writer.failedLine(), "x.scenario:2");
  EXPECT_FALSE(fs::exists(dir / "short.png"));
}

// Regression: the render's folder was checked beneath the output folder when its line ran, but the worker
// wrote the file later by its path, so a folder swapped for a link in between put the file outside. The
// worker writes only into the folder checked, and only while it still lies there beneath the output folder.
TEST_F(RenderWriterTest, AFolderSwappedAfterItsRenderWasMadeTakesNoFileAnywhere) {
  const fs::path output = dir / "out", outside = dir / "outside";
  struct Case {
    const char* name;
    void (*swap)(const fs::path& folder, const fs::path& away, const fs::path& output);
  };
  const Case cases[] = {
      {"for a link out of the output folder",
       [](const fs::path& folder, const fs::path& away, const fs::path&) {
         fs::rename(folder, away);
         fs::create_directory_symlink(away, folder);
       }},
      {"for a link to another folder inside it",
       [](const fs::path& folder, const fs::path& away, const fs::path& output) {
         fs::rename(folder, away);
         fs::create_directory(output / "other");
         fs::create_directory_symlink(output / "other", folder);
       }},
      {"moved out, nothing in its place",
       [](const fs::path& folder, const fs::path& away, const fs::path&) { fs::rename(folder, away); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output), fs::remove_all(outside);
    fs::create_directories(output / "sub"), fs::create_directories(outside);
    sim::RenderWriter writer(output);
    auto target = writer.prepare(output / "sub" / "x.png", 1);
    ASSERT_TRUE(target) << target.error();
    handOver(*target, picture(8, 8, 5));
    c.swap(output / "sub", outside / "moved", output);
    writer.write(*target, output / "sub" / "x.png", 8, 8, "x.scenario:7");
    EXPECT_FALSE(writer.wait());
    EXPECT_EQ(writer.failedLine(), "x.scenario:7");
    EXPECT_EQ(filesBeneath(outside), std::vector<fs::path>{});
    EXPECT_EQ(filesBeneath(output), std::vector<fs::path>{});
  }
  // A file outside the output folder is refused when its render is made.
  sim::RenderWriter writer(output);
  auto refused = writer.prepare(outside / "x.png", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot write " + (outside / "x.png").string());
}

}  // namespace
