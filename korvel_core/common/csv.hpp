// CSV as Python's csv module reads it (default dialect, any delimiter).
//
// Written by hand: the tables come from birdnet's downloads and are read by
// Python there, so they must split exactly as csv.reader splits them. The CSV
// libraries at hand differ in the cases that matter here: libcsv drops blank
// lines and keeps the quote in `"ab"c`, others trim spaces or reject a quote
// inside a field, and none reads a blank first line as csv.DictReader does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::common {

using CsvRow = std::vector<std::string>;

// csv.reader: double quotes enclose a field and are doubled inside one, text
// after a closing quote is kept, line ends are "\r\n", "\n" or "\r" outside
// quotes and kept as they are inside, an empty line gives an empty row.
std::vector<CsvRow> parse_csv(std::string_view text, char delimiter);

// A table read like csv.DictReader: the first row names the columns, even
// when it is empty (a blank first line then names none), a name given twice
// means its last column, and empty rows after the first are skipped.
class CsvTable {
 public:
  CsvTable(std::string_view text, char delimiter);

  // The first row, as it stands.
  const CsvRow& header() const { return header_; }
  bool has_column(std::string_view name) const { return columns_.contains(std::string(name)); }
  // Data rows, counted from 0.
  std::size_t size() const { return data_.size(); }
  // nullopt when the table has no such column or the row is too short to
  // reach it.
  std::optional<std::string_view> find_cell(std::size_t row, std::string_view column) const;
  // The same, "" for a missing cell (csv.DictReader's restval).
  std::string_view cell(std::size_t row, std::string_view column) const {
    return find_cell(row, column).value_or(std::string_view());
  }

 private:
  CsvRow header_;
  std::vector<CsvRow> data_;
  std::unordered_map<std::string, std::size_t> columns_;
};

}  // namespace korvel::common
