// The demo's frames and contact sheet, pixel for pixel: a digest of each one's decoded pixels, kept in
// demo_frames.digest.
// Speed work on the compositor, the text or the pictures must leave every pixel as it was; a change that
// means to alter what the demo shows updates the file, and says why in its commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cg/codec.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// FNV-1a, 64 bits, over the size and the premultiplied RGBA bytes: the picture, not how its file is packed.
std::string digest(const cg::Bitmap& bitmap) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 1099511628211ull; };
  for (int side : {bitmap.width, bitmap.height})
    for (int k = 0; k < 4; ++k) mix(uint8_t(side >> (8 * k)));
  for (uint8_t byte : bitmap.pixels) mix(byte);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// "name digest" lines; '#' starts a comment.
std::map<std::string, std::string> readDigests(const fs::path& file) {
  std::map<std::string, std::string> digests;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, value;
    if (fields >> name >> value) digests[name] = value;
  }
  return digests;
}

class DemoFrames : public TempDirTest {};

TEST_F(DemoFrames, PixelsAreTheOnesKept) {
  // The built-in demo (sim/scenarios/demo.scenario compiled in), so that its contact sheet is made too.
  std::string program = VITREO_SIM, flag = "--out", out = (dir / "out").string();
  char* argv[] = {program.data(), flag.data(), out.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "vitreo-sim failed on the demo";

  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "out"))
    if (entry.path().extension() == ".png") {
      auto image = cg::codec::decodeFile(entry.path());
      ASSERT_TRUE(image) << entry.path() << " does not decode";
      found[fs::relative(entry.path(), dir / "out").generic_string()] = digest(image->bitmap());
    }
  std::map<std::string, std::string> kept = readDigests(VITREO_FRAME_DIGESTS);
  EXPECT_FALSE(kept.empty()) << "no digests in " << VITREO_FRAME_DIGESTS;

  std::string now;
  for (const auto& [name, value] : found) now += name + " " + value + "\n";
  EXPECT_EQ(found, kept)
      << "The demo's frames differ from the ones kept. If the change is meant, put these lines "
         "in "
      << VITREO_FRAME_DIGESTS << " and say why in the commit:\n"
      << now;
}

}  // namespace
