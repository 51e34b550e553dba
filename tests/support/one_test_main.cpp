// The main of the test programs whose tests change process-wide state by design (the tweak's replacements,
// the runtime's classes, the main queue, the device root): each of their tests runs in a process of its own,
// as CTest runs them. A run that selects more than one test is refused with the command that runs them all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class OneTestAProcess : public testing::EmptyTestEventListener {
  // Called once the filter has chosen the tests, before any runs.
  void OnTestProgramStart(const testing::UnitTest& unit) override {
    if (unit.test_to_run_count() <= 1) return;
    std::fprintf(stderr,
                 "%s runs one test a process (its tests change process-wide state), and %d are selected.\n"
                 "Run them all through CTest, each in a process of its own:\n  %s\n"
                 "or one here with --gtest_filter=Suite.Name (--gtest_list_tests lists them).\n",
                 VITREO_TEST_PROGRAM, unit.test_to_run_count(), VITREO_TEST_COMMAND);
    std::exit(2);
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new OneTestAProcess);
  return RUN_ALL_TESTS();
}
