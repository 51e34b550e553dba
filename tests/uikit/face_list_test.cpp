// The faces of a family as the device root keeps them: read back only while the list is whole and the
// fonts and fontconfig's configuration it was made from are as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "temp_dir.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using ui::text::FaceFile;

class FaceListTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    makeFonts();
  }
  // Two fonts in a folder, and their list.
  void makeFonts() {
    fs::remove_all(dir / "fonts");
    fs::create_directories(dir / "fonts");
    writeText(dir / "fonts/Sample-Regular.otf", "regular");
    writeText(dir / "fonts/Sample Thin.otf", "thin face");  // a space in the name
    faces = {{80, {(dir / "fonts/Sample-Regular.otf").string(), 0}},
             {0, {(dir / "fonts/Sample Thin.otf").string(), 2}}};
    list = dir / "Sample.faces";
    writeText(list, ui::text::faceListText(faces, folders()));
  }
  static void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> folders() const { return {(dir / "fonts").string()}; }
  std::map<int, FaceFile> faces;
  fs::path list;
};

TEST_F(FaceListTest, AListReadsBackAsItWasWritten) {
  auto read = ui::text::readFaceList(list);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, faces);
}

// A list that is broken, or made from fonts or a folder that have changed since, is not trusted: fontconfig
// is asked again.
TEST_F(FaceListTest, AStaleOrBrokenListIsNotRead) {
  const fs::path regular = dir / "fonts/Sample-Regular.otf";
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"missing", [&] { fs::remove(list); }},
      {"empty", [&] { writeText(list, ""); }},
      {"an older header", [&] { writeText(list, "vitreo-faces 1\n" + readText(list).substr(15)); }},
      {"cut in a line", [&] { writeText(list, readText(list).substr(0, readText(list).size() - 8)); }},
      {"cut at a line's end", [&] { writeText(list, readText(list).substr(0, readText(list).size() - 4)); }},
      {"an unknown line", [&] { writeText(list, "glyph 1 2 3\n" + readText(list)); }},
      {"a line past the end", [&] { writeText(list, readText(list) + "glyph 1 2 3\n"); }},
      {"a relative path",
       [&] { writeText(list, "vitreo-faces 2\nface 80 0 7 0 0 fonts/Sample-Regular.otf\nend\n"); }},
      {"no faces", [&] { writeText(list, "vitreo-faces 2\nend\n"); }},
      {"a font removed", [&] { fs::remove(regular); }},
      {"a font of another size", [&] { writeText(regular, "regular, longer"); }},
      {"a font rewritten",
       [&] { fs::last_write_time(regular, fs::last_write_time(regular) + std::chrono::seconds(1)); }},
      {"a font added to the folder", [&] { writeText(dir / "fonts/Sample-Bold.otf", "bold"); }},
      // Regression: a FIFO named with its own stamp held every start of SpringBoard on that device root.
      {"a face that is a FIFO, stamped",
       [&] {
         fs::remove(regular);
         ASSERT_EQ(::mkfifo(regular.c_str(), 0644), 0);
         writeText(list, ui::text::faceListText(faces, folders()));
       }},
      {"a face outside the font folders",
       [&] { writeText(list, ui::text::faceListText(faces, {(dir / "elsewhere").string()})); }},
      {"a face beside the folder through ..",
       [&] { writeText(list, ui::text::faceListText(faces, {(dir / "fonts/../fonts").string()})); }},
      {"a folder line after a face",
       [&] {
         writeText(list, readText(list).insert(readText(list).find("end\n"), "folder /usr/share/fonts\n"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_FALSE(ui::text::readFaceList(list));
    makeFonts();  // the fonts and the list as they were
    ASSERT_EQ(ui::text::readFaceList(list), faces);
  }
}

}  // namespace
