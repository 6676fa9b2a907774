#include "common/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::common {
namespace {

// Expected rows as Python's csv.reader(io.StringIO(text, newline=""),
// delimiter=";") gives them.
TEST(Csv, SplitsAsPythonsCsvReader) {
  struct Case {
    std::string text;
    std::vector<CsvRow> rows;
  };
  const std::vector<Case> cases{
      {"a;b\n1;2\n", {{"a", "b"}, {"1", "2"}}},
      {"\na;b\n1;2\n", {{}, {"a", "b"}, {"1", "2"}}},
      {"x\n\"q;\"\"t\"\n", {{"x"}, {"q;\"t"}}},
      {"\"ab\"c;d\r\ne", {{"abc", "d"}, {"e"}}},
      {"h\n\"two\r\nlines\"\n\n\nz", {{"h"}, {"two\r\nlines"}, {}, {}, {"z"}}},
      {"h\n\"\"\n", {{"h"}, {""}}},
      {"a;\n", {{"a", ""}}},
      {"h\rv\r", {{"h"}, {"v"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_csv(c.text, ';'), c.rows) << c.text;
}

TEST(Csv, TableReadsLikeDictReader) {
  const CsvTable table("name;class;name\n\nfirst;A;last\nshort\n", ';');
  ASSERT_EQ(table.size(), 2u);               // the blank line after the header is skipped
  EXPECT_EQ(table.cell(0, "name"), "last");  // a name given twice means its last column
  EXPECT_EQ(table.cell(0, "class"), "A");
  EXPECT_EQ(table.find_cell(1, "class"), std::nullopt);  // the row is too short
  EXPECT_EQ(table.cell(1, "class"), "");
  EXPECT_FALSE(table.has_column("other"));

  const CsvTable blank_first("\nsci_name\nx\n", ';');
  EXPECT_TRUE(blank_first.header().empty());
  EXPECT_EQ(blank_first.size(), 2u);
  EXPECT_FALSE(blank_first.has_column("sci_name"));
}

}  // namespace
}  // namespace korvel::common
