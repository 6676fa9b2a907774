/*
 * Reads a result file into detection rows, stopping at the first thing that doesn't fit. The
 * file's bytes are checked as UTF-8, stripped of a byte-order mark, parsed as CSV and checked for
 * the needed columns before a row is converted. Failures to read, decode or convert come out as
 * ResultError with the file's name in the message, and no partial list of rows is returned.
 */
#include "bn3_export/result_table.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string_view>

#include "bn3_export/number_text.hpp"
#include "common/csv.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3_export {

namespace {

constexpr std::array<std::string_view, 5> COLUMNS = {"Start (s)", "End (s)", "Scientific name", "Common name",
                                                     "Confidence"};

// `row` counts data rows from 0, while the message counts from 1 with the header as row 1: hence +
// 2, so the first detection is reported as row 2. A missing cell and an unreadable number end in
// the same error.
double number(std::optional<std::string_view> cell, std::string_view column, std::size_t row, const std::string& name) {
  const auto value = cell ? read_decimal(*cell) : std::nullopt;
  if (!value)
    throw ResultError(name + ": row " + std::to_string(row + 2) + " has no number in \"" + std::string(column) + "\"");
  return *value;
}

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view MARK = "\xEF\xBB\xBF";
  if (text.starts_with(MARK)) text.remove_prefix(MARK.size());
  return text;
}

std::vector<Detection> parse_result(std::string_view text, const std::string& name) {
  const common::CsvTable table(without_byte_order_mark(text), ',');
  // Checked before the rows, so that a foreign CSV is refused for its header even when it has no
  // rows at all.
  for (std::string_view column : COLUMNS) {
    if (!table.has_column(column))
      throw ResultError(name + " is no bn3 result file: it has no column \"" + std::string(column) + "\"");
  }
  std::vector<Detection> rows;
  rows.reserve(table.size());
  for (std::size_t r = 0; r < table.size(); ++r) {
    Detection d;
    d.start_text = table.cell(r, "Start (s)");
    d.end_text = table.cell(r, "End (s)");
    d.confidence_text = table.cell(r, "Confidence");
    d.start = number(table.find_cell(r, "Start (s)"), "Start (s)", r, name);
    d.end = number(table.find_cell(r, "End (s)"), "End (s)", r, name);
    d.confidence = number(table.find_cell(r, "Confidence"), "Confidence", r, name);
    d.scientific = table.cell(r, "Scientific name");
    d.common = table.cell(r, "Common name");
    rows.push_back(std::move(d));
  }
  return rows;
}

std::vector<Detection> read_result(const std::filesystem::path& file) {
  std::string text;
  try {
    text = common::read_file(file);
  } catch (const std::exception& e) {
    // Rethrown as ResultError, so a caller handles an unreadable file and a malformed one with one
    // catch.
    throw ResultError(std::string("cannot read ") + file.string() + ": " + e.what());
  }
  // parse_result does not check the encoding itself; a caller that hands it text directly has to.
  if (common::find_invalid_utf8(text)) throw ResultError(file.string() + " is not UTF-8 text");
  return parse_result(text, file.string());
}

}  // namespace korvel::bn3_export
