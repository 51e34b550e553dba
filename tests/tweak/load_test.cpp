// Under load: many lock cycles with the music changing from other threads, and a pane writing a setting over
// and over while SpringBoard reloads on every notification.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Settings.h"
#include "Tweak.h"
#include "device_fixture.h"
#include "foundation/objects.h"
#include "uikit/views.h"

extern char** environ;

namespace {

using objc::id;
using objc::SEL;

class LoadTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    installTweak();
  }
};

size_t residentKiB() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

TEST_F(LoadTest, TenThousandLockCyclesWithTheMusicChangingElsewhereLeaveNothingBehind) {
  ui::Screen::main()->configure(CGSizeMake(40, 80), 1.0);  // small pictures keep ten thousand cycles quick
  writePreferences({{"musiccolorenabled", true}});
  host.boot();
  auto info = objc::make<fnd::Dictionary>();
  auto cycle = [&] {
    host.lock();
    // The music changes on another thread between appearance and unlock, as SpringBoard may report it.
    std::thread([&] { msg::setNowPlayingInfo(host.mediaController, info); }).join();
    dispatch::main::drain();
    host.unlock();
    dispatch::main::advance(0.35);
  };
  cycle();
  auto afterFirst = liveObjects();
  size_t firstResident = residentKiB();
  for (int i = 1; i < 10000; ++i) cycle();
  EXPECT_EQ(liveObjects(), afterFirst);
  std::printf("resident memory: %zu KiB after the first cycle, %zu KiB after 10,000\n", firstResident,
              residentKiB());
}

// Records every reload's reading of "blurslid": a torn or unreadable file would read as nothing.
std::atomic<int> reads{0}, missing{0};
id (*origObjectForKeyInDomain)(id, SEL, id, id);
id countingObjectForKeyInDomain(id self, SEL cmd, id key, id domain) {
  id value = origObjectForKeyInDomain(self, cmd, key, domain);
  if (fnd::text(key) == "blurslid") {
    ++reads;
    if (!value) ++missing;
  }
  return value;
}

TEST_F(LoadTest, AThousandWritesFromAnotherProcessAreNeverReadTornAndTheLastOneHolds) {
  writePreferences({{"blurslid", 0.0005}});
  MSHookMessageEx(NSUserDefaults, msg::objectForKey_inDomain.sel(), &countingObjectForKeyInDomain,
                  &origObjectForKeyInDomain);
  host.boot();
  const TweakSettingsRecord& settings = *tweakSymbol<TweakSettingsRecord>(vitreo::symbol::TweakSettings.name);

  pid_t writer;
  const char* argv[] = {VITREO_PREFS_WRITER, root.c_str(), "blurslid", "0.001", "1000", nullptr};
  ASSERT_EQ(posix_spawn(&writer, VITREO_PREFS_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    int status = 0;
    waitpid(writer, &status, 0);
    done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    dispatch_async(dispatch_get_main_queue(), [] {});  // wakes the main queue to look again
  });
  // Reload on every notification while the writer runs, until the last value is in force.
  bool last =
      dispatch::main::runUntil([&] { return done && settings.blurAlpha == 1.0f; }, std::chrono::seconds(60));
  reaper.join();
  EXPECT_TRUE(done) << "the writer failed";
  EXPECT_TRUE(last) << "SpringBoard holds " << settings.blurAlpha << " after the last write";
  EXPECT_GT(reads.load(), 1);
  EXPECT_EQ(missing.load(), 0) << "a reload read a torn or unreadable file";
}

}  // namespace

namespace {

TEST_F(LoadTest, AWriterKilledMidWriteLosesNoSettingAlreadyWritten) {
  writePreferences({{"darkblurenabled", false}, {"blurslid", 0.5}});
  pid_t writer;
  const char* argv[] = {VITREO_PREFS_WRITER, root.c_str(), "blurslid", "0.000001", "1000000", nullptr};
  ASSERT_EQ(posix_spawn(&writer, VITREO_PREFS_WRITER, nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  // Let it get going, then end it abruptly, wherever it is in a write.
  auto file = device::hostPath(kPreferences);
  auto start = std::filesystem::last_write_time(file);
  for (int i = 0; i < 100000 && std::filesystem::last_write_time(file) == start; ++i)
    std::this_thread::yield();
  ::kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);

  auto stored = plist::readFile(file);
  ASSERT_TRUE(stored) << "the file was left half written";
  auto* entries = stored->get<plist::Dictionary>();
  ASSERT_NE(entries, nullptr);
  const plist::Value* dark = plist::find(*entries, "darkblurenabled");
  ASSERT_NE(dark, nullptr) << "a setting written before was lost";
  EXPECT_EQ(*dark->get<bool>(), false);
  const plist::Value* alpha = plist::find(*entries, "blurslid");
  ASSERT_NE(alpha, nullptr);
  EXPECT_NE(alpha->get<double>(), nullptr);
}

}  // namespace
