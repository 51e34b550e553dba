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
  const sim::CommandRow rows[] = {
      {"fresh", "fresh", "a new command", "fresh", 0, 0, sim::CommandRow::Rest::None, nullptr, nullptr},
      {"opened", "opened", "a new command", "opened", 0, 0, sim::CommandRow::Rest::None, nullptr, nullptr,
       Page::Runs},
  };
  EXPECT_EQ(sim::pageRefusal("fresh", rows), "\"fresh\" is not open to the page: the page cannot run it");
  EXPECT_EQ(sim::pageRefusal("opened", rows), std::nullopt);
  // Every row of the real table has said.
  for (const sim::CommandRow& row : sim::commandTable()) EXPECT_NE(row.page, Page::Unsaid) << row.name;
}

}  // namespace
