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
    std::string error;
    auto parsed = sim::parseScenario(std::string(row.example), "example", "/nonexistent", error);
    EXPECT_TRUE(parsed || error.find("read") != std::string::npos) << row.name << ": " << error;
  }
}

}  // namespace
