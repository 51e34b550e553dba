// Property lists in host files: bounded reads, and writes that replace a file whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "plist/property_list.h"
#include "plist_test_support.h"
#include "temp_dir.h"

namespace plist {
namespace {

namespace fs = std::filesystem;

class PlistFiles : public TempDirTest {
 protected:
  // A file of the folder holding `bytes`.
  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    writeBytes(dir / name, bytes);
    return dir / name;
  }
};

// A boolean, a real and a string, so that a round trip covers more than one kind of value.
const Value kPrefs = Dictionary{{"enabled", true}, {"blurRadius", 30.0}, {"style", "dark"}};

TEST_F(PlistFiles, FilesThatCannotBeReadAsAListReadAsNothing) {
  const std::vector<uint8_t> binary = serialize(kPrefs, Format::Binary);
  // Opening a FIFO for reading normally blocks until a writer appears, and this test has none, so
  // a plain blocking open would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // The truncated case loses its last 10 bytes, which damages the 32-byte trailer a binary list
  // ends with.
  const std::vector<std::pair<const char*, fs::path>> cases = {
      {"Missing", dir / "missing.plist"},
      {"Empty", write("empty.plist", {})},
      {"Truncated", write("cut.plist", {binary.begin(), binary.end() - 10})},
      {"NotAList", write("text.plist", testing::bytesOf("{ enabled = 1; }"))},
      {"Folder", dir / "folder"},
      {"Fifo", dir / "fifo"},  // must not wait for a writer
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFile(path), std::nullopt);
  }
  // The same bytes uncut do read, so the truncated case fails because of the cut and not because
  // of the list or the helper.
  EXPECT_EQ(readFile(write("whole.plist", binary)), kPrefs);
}

TEST_F(PlistFiles, AFileOverTheSizeLimitIsRefusedAndOneAtItIsRead) {
  std::vector<uint8_t> bytes = serialize(kPrefs, Format::Xml);
  // The padding makes the file exactly as long as the limit, and one more newline then takes it
  // over. The list itself stays valid, so size alone decides.
  const size_t limit = bytes.size() + 100;
  bytes.resize(limit, '\n');  // trailing white space keeps the list valid
  EXPECT_EQ(readFile(write("at.plist", bytes), {.maxBytes = limit}), kPrefs);
  bytes.push_back('\n');
  EXPECT_EQ(readFile(write("over.plist", bytes), {.maxBytes = limit}), std::nullopt);
}

TEST_F(PlistFiles, WritingCreatesFoldersAndReplacesTheFileLeavingNoTemporaryFiles) {
  // None of the four folders above the file exists yet, so the first write has to create them all.
  const fs::path path = dir / "var/mobile/Library/Preferences/com.ondrel.vitreo.plist";
  // The second round starts from the file left by the first, so an XML list also replaces a binary
  // one.
  for (Format format : {Format::Binary, Format::Xml}) {
    ASSERT_TRUE(writeFileAtomically(path, kPrefs, format));
    EXPECT_EQ(readFile(path), kPrefs);
    const Value changed = Dictionary{{"enabled", false}};
    ASSERT_TRUE(writeFileAtomically(path, changed, format));
    EXPECT_EQ(readFile(path), changed);
  }
  EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"com.ondrel.vitreo.plist"});
}

TEST_F(PlistFiles, AFailedWriteLeavesTheOldFileAndNoTemporaryFiles) {
  const fs::path path = dir / "prefs.plist";
  ASSERT_TRUE(writeFileAtomically(path, kPrefs));
  // This aims at the path that already holds kPrefs, so the read further down shows whether the
  // failure touched it.
  EXPECT_FALSE(writeFileAtomically(path, Dictionary{{"when", Date{1e12}}}));  // cannot be written
  fs::create_directory(dir / "taken.plist");
  EXPECT_FALSE(writeFileAtomically(dir / "taken.plist", kPrefs));  // a folder is in the way
  write("file", {});
  EXPECT_FALSE(writeFileAtomically(dir / "file" / "below.plist", kPrefs));  // parent is a file
  EXPECT_EQ(readFile(path), kPrefs);
  // The listing is compared whole, so a leftover temporary file of whatever name fails the test.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"file", "prefs.plist", "taken.plist"}));
  EXPECT_TRUE(fs::is_empty(dir / "taken.plist"));
}

// A reader racing a writer sees one whole version or the other, never a partial file.
TEST_F(PlistFiles, AConcurrentReaderSeesOnlyWholeVersions) {
  const fs::path path = dir / "prefs.plist";
  // The versions differ in length as well as content, so a cut or mixed file matches neither.
  const Value first = Dictionary{{"version", 1}, {"payload", std::string(200000, 'a')}};
  const Value second = Dictionary{{"version", 2}, {"payload", std::string(300000, 'b')}};
  ASSERT_TRUE(writeFileAtomically(path, first));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The file starts as `first` and i = 0 writes `second`, so each write changes the content.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(writeFileAtomically(path, i % 2 ? first : second));
    done = true;
  });
  int reads = 0;
  int partial = 0;
  // At least ten reads happen even if the writer finishes before the loop starts.
  while (!done || reads < 10) {
    const std::optional<Value> value = readFile(path);
    // A failed read is nullopt, which equals neither version and so counts as partial too.
    if (value != first && value != second) ++partial;
    ++reads;
  }
  // The thread uses this function's locals by reference, so it must end before they go.
  writer.join();
  EXPECT_EQ(partial, 0) << "out of " << reads << " reads";
}

}  // namespace
}  // namespace plist
