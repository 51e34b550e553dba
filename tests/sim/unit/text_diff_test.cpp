// The unified diff that a changed view tree is shown with.
#include <gtest/gtest.h>

#include "text_diff.h"

namespace {

std::string numbered(int from, int to, int changed = 0) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
  return text;
}

TEST(UnifiedDiff, HunksWithThreeLinesOfContextAsDiffShowsThem) {
  const struct {
    std::string before, after, diff;
  } cases[] = {
      {"a\nb\n", "a\nb\n", ""},
      {"a\nb\nc\n", "a\nB\nc\n", "--- old\n+++ new\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      // A line added at the end, and one taken from the start.
      {"a\n", "a\nb\n", "--- old\n+++ new\n@@ -1,1 +1,2 @@\n a\n+b\n"},
      {"a\nb\n", "b\n", "--- old\n+++ new\n@@ -1,2 +1,1 @@\n-a\n b\n"},
      {"", "a\n", "--- old\n+++ new\n@@ -0,0 +1,1 @@\n+a\n"},
      // Two changes far apart: two hunks, each with its own three lines either side.
      {numbered(1, 20), numbered(1, 20, 3).replace(0, 0, ""),
       "--- old\n+++ new\n@@ -1,6 +1,6 @@\n line 1\n line 2\n-line 3\n+changed 3\n line 4\n line 5\n line "
       "6\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::unifiedDiff(c.before, c.after, "old", "new"), c.diff) << c.after;

  std::string after = numbered(1, 30);
  after.replace(after.find("line 5\n"), 7, "changed 5\n");
  after.replace(after.find("line 25\n"), 8, "changed 25\n");
  EXPECT_EQ(sim::unifiedDiff(numbered(1, 30), after, "old", "new"),
            "--- old\n+++ new\n"
            "@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+changed 5\n line 6\n line 7\n line 8\n"
            "@@ -22,7 +22,7 @@\n line 22\n line 23\n line 24\n-line 25\n+changed 25\n line 26\n line 27\n"
            " line 28\n");
  // Changes within six lines of each other share a hunk.
  after = numbered(1, 30);
  after.replace(after.find("line 10\n"), 8, "changed 10\n");
  after.replace(after.find("line 16\n"), 8, "changed 16\n");
  EXPECT_NE(sim::unifiedDiff(numbered(1, 30), after, "old", "new").find("@@ -7,13 +7,13 @@\n"),
            std::string::npos);
}

}  // namespace
