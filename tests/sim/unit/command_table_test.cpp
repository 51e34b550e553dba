// The scenario command table against what users read: the README's table of commands and `--help`.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "scenario.h"

namespace {

struct Row {
  std::string usage, summary, example;
};

// The README's rows "| `USAGE` | SUMMARY | `EXAMPLE` |" under the header "| command | what it does | example
// |", with markdown's escaped bars and code quotes taken out.
std::vector<Row> readmeRows() {
  std::ifstream in(VITREO_README);
  std::vector<Row> rows;
  bool inTable = false;
  auto plain = [](std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '`') continue;
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '|') continue;
      out += text[i];
    }
    return out;
  };
  for (std::string line; std::getline(in, line);) {
    if (line == "| command | what it does | example |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.starts_with("|---")) continue;
    if (!line.starts_with("| ")) break;
    // Cells are split at " | " that is not an escaped "\|".
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 2; i < line.size(); ++i) {
      if (line.compare(i, 3, " | ") == 0 && line[i - 1] != '\\') {
        cells.push_back(cell);
        cell.clear();
        i += 2;
      } else {
        cell += line[i];
      }
    }
    if (cell.ends_with(" |")) cell.resize(cell.size() - 2);
    cells.push_back(cell);
    EXPECT_EQ(cells.size(), 3u) << line;
    if (cells.size() == 3) rows.push_back({plain(cells[0]), plain(cells[1]), plain(cells[2])});
  }
  return rows;
}

TEST(CommandTable, TheReadmeListsEveryCommandAsTheTableHoldsIt) {
  std::vector<Row> readme = readmeRows();
  auto table = sim::commandTable();
  ASSERT_EQ(readme.size(), table.size())
      << "the README's table and the command table list different commands";
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(readme[i].usage, table[i].usage) << "row " << i + 1;
    EXPECT_EQ(readme[i].summary, table[i].summary) << table[i].name;
    EXPECT_EQ(readme[i].example, table[i].example) << table[i].name;
  }
}

TEST(CommandTable, HelpShowsEveryRowAndEveryExampleParses) {
  std::string help = sim::scenarioHelp();
  for (const sim::CommandRow& row : sim::commandTable()) {
    EXPECT_NE(help.find("  " + std::string(row.usage) + "\n      " + std::string(row.summary) +
                        "\n      example: " + std::string(row.example) + "\n"),
              std::string::npos)
        << row.name;
    EXPECT_TRUE(std::string(row.usage).starts_with(std::string(row.name) + " ") || row.usage == row.name)
        << row.usage;
    // An example names files that need not exist here (refused as unreadable); otherwise it must parse.
    auto parsed = sim::parseScenario(std::string(row.example), "example", "/nonexistent");
    EXPECT_TRUE(parsed || parsed.error().find("read") != std::string::npos)
        << row.name << ": " << (parsed ? "" : parsed.error());
  }
}

// The live page runs only what a row opens to it: a row that does not say is closed, as a new command's
// row is until its author decides.
TEST(CommandTable, ThePageRunsOnlyWhatItsRowOpensToIt) {
  using Page = sim::CommandRow::Page;
  struct Case {
    const char* line;
    bool runs;
  } cases[] = {
      {"lock", true},
      {"set blurcolor #FFBB00", true},
      {"# a comment", true},
      {"frobnicate", true},  // the parser names it
      {"nowplaying sample:warm --background", true},
      {"nowplaying none", true},
      {"nowplaying cover.jpg", false},
      {"render shot.png", false},
      {"device /", false},
      {"store-file /etc/passwd", false},
      {"install-tweak /tmp/a.dylib", false},
      {"install /tmp/a.deb", false},
      {"remove com.ondrel.vitreo", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!sim::pageRefusal(c.line), c.runs) << c.line;

  // A table with a row that has not said, and one that opens itself.
  using Where = sim::CommandRow::Where;
  const sim::CommandRow rows[] = {
      {"fresh", "fresh", "a new command", "fresh", {}, Where::Simulator, nullptr},
      {"opened", "opened", "a new command", "opened", {}, Where::Simulator, nullptr, Page::Runs},
  };
  EXPECT_EQ(sim::pageRefusal("fresh", rows), "\"fresh\" is not open to the page: the page cannot run it");
  EXPECT_EQ(sim::pageRefusal("opened", rows), std::nullopt);
  // Every row of the real table has said.
  for (const sim::CommandRow& row : sim::commandTable()) EXPECT_NE(row.page, Page::Unsaid) << row.name;
}

// Each row's arguments refuse bad words with the row's own message, before anything runs.
TEST(CommandTable, ARowsArgumentsRefuseBadWordsWithItsMessage) {
  struct Case {
    const char* line;
    const char* error;  // what follows "t:1: "
  } cases[] = {
      {"wait soon", "wait takes a number, not \"soon\""},
      {"wait -1", "wait cannot go back in time"},
      {"scroll 1e999", "scroll takes a number, not \"1e999\""},
      {"auth maybe", "auth takes true or false, not \"maybe\""},
      {"colour com.apple.Music 1.5", "colour takes an integer mode, not \"1.5\""},
      {"swipe sideways", "swipe takes up, down, left or right, not \"sideways\""},
      {"open mail", "open takes settings (the one app of the device), not \"mail\""},
      {"dump trees", "dump takes nothing or tree, not \"trees\""},
      {"clock 2026-12-24", "clock takes a date and time as YYYY-MM-DDTHH:MM, not \"2026-12-24\""},
      {"clock 2026-02-30T10:00", "\"2026-02-30T10:00\" is not a date (February 2026 has 28 days)"},
      {"render ../out.png",
       "render takes a file name ending in .png or .jpg inside the output folder, not "
       "\"../out.png\""},
      {"render a.png --shrink 17", "render takes FILE.png|FILE.jpg [--shrink N] with N from 1 to 16"},
      {"render a.png --shrink", "render takes FILE.png|FILE.jpg [--shrink N] with N from 1 to 16"},
      {"touch down 1", "touch takes down X Y, move X Y [SECONDS] or up"},
      {"touch up 10 10", "touch takes down X Y, move X Y [SECONDS] or up"},
      {"touch down 10 10 1", "touch takes down X Y, move X Y [SECONDS] or up"},
      {"touch move 10 10 61", "touch move takes a time of 0 to 60 seconds, not \"61\""},
      {"touch down 400 20", "400 20 is off the screen, which is 375 × 812 points"},
      {"drag 1 2 3 x", "drag takes X1 Y1 X2 Y2 [SECONDS]"},
      {"drag 10 10 20 20 -1", "drag takes a time of 0 to 60 seconds, not \"-1\""},
      {"tap \"\"", "tap takes the text to tap, or a point X Y"},
      {"tap 187 -5", "187 -5 is off the screen, which is 375 × 812 points"},
      {"expect a =~ 1", "unknown operator \"=~\" (== != < <= > >=)"},
      {"store blurslid colour red",
       "unknown type \"colour\" (real, integer, bool, string, data, array, dict)"},
      {"store blurslid integer 1.5", "not an integer: \"1.5\""},
      {"expect-screen a.txt",
       "expect-screen takes a picture NAME.png beside the scenario (no \"..\"), not "
       "\"a.txt\""},
      {"expect-screen a.png --pixels 101%", "--pixels takes N or P% with P from 0 to 100, not \"101%\""},
      {"expect-screen a.png --tolerance -1",
       "--tolerance takes a colour difference of 0 or more, not \"-1\""},
      {"expect-screen a.png --blur 1", "expect-screen takes NAME.png [--tolerance DE] [--pixels N|P%]"},
      {"nowplaying sample:hot",
       "nowplaying knows the samples sample:warm, sample:cool, sample:mono, not "
       "\"sample:hot\""},
      {"nowplaying none --loud", "nowplaying takes FILE|none [--background]"},
      {"nowplaying missing.jpg", "cannot read artwork file \"missing.jpg\""},
      {"install hello.txt", "install takes a readable Debian package FILE.deb, not \"hello.txt\""},
      {"remove A", "remove takes the name of an installed package, not \"A\""},
      {"lock now", "lock takes 0 arguments, not 1"},
      {"set blurslid", "set needs more arguments"},
  };
  for (const Case& c : cases) {
    auto parsed = sim::parseScenario(c.line, "t", "/nonexistent");
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error(), std::string("t:1: ") + c.error) << c.line;
  }
  // The path of an expect says what is wrong with it.
  auto path = sim::parseScenario("expect lockscreen.views[role == 1", "t", "/nonexistent");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("t:1: the path \"lockscreen.views[role\" has ")) << path.error();
}

// The parser holds the values, typed, and an app is sent those values, not the words.
TEST(CommandTable, ACommandHoldsTypedValuesAndSendsThemAsThey) {
  auto parsed = sim::parseScenario(
      "touch move 187 300 0.2\nrender shot.png --shrink 2\ncolour com.apple.Music 1\nauth true\n"
      "clock 1970-01-01T00:01\ntap \"Dark blur\"\ndump\n",
      "t", "/nonexistent");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& c = parsed->commands;
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0].value<sim::Point>("at").x, 187);
  EXPECT_EQ(c[0].value<sim::Point>("at").y, 300);
  EXPECT_EQ(c[0].value<double>("seconds"), 0.2);
  EXPECT_EQ(c[1].value<long long>("--shrink", 1), 2);
  EXPECT_EQ(c[1].text("file"), "shot.png");
  EXPECT_EQ(c[5].value<std::string>("target"), "Dark blur");  // the quotes are not part of the text
  EXPECT_FALSE(c[6].has("tree"));
  EXPECT_EQ(sim::Json(sim::requestOf(c[0])).dump(), R"(["touch", "move", [187, 300], 0.2])");
  EXPECT_EQ(sim::Json(sim::requestOf(c[2])).dump(), R"(["colour", "com.apple.Music", 1])");
  EXPECT_EQ(sim::Json(sim::requestOf(c[3])).dump(), R"(["auth", true])");
  EXPECT_EQ(sim::Json(sim::requestOf(c[4])).dump(), R"(["clock", 60])");
  EXPECT_EQ(sim::Json(sim::requestOf(c[6])).dump(), R"(["dump", null])");
}

}  // namespace
