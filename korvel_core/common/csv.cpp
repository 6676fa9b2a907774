/*
 * Splits delimited text into rows with a state machine that takes one character at a time, and
 * adds lookup by column name on top. A quote is special only at the start of a field or inside a
 * quoted part; elsewhere it is plain text. The table parses everything on construction, and the
 * cells it hands out are views into its own strings, so they must not outlive it.
 */
#include "common/csv.hpp"

namespace korvel::common {

std::vector<CsvRow> parse_csv(std::string_view text, char delimiter) {
  // start_record and start_field are kept apart so that an empty line gives a row without fields,
  // while "a," still gives a second, empty field.
  enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted };
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  State state = State::start_record;
  const auto end_field = [&] {
    row.push_back(std::move(field));
    // A moved-from string has no specified content, so it is cleared before reuse.
    field.clear();
  };
  const auto end_record = [&] {
    rows.push_back(std::move(row));
    row.clear();
  };
  // A character outside quotes: it ends the record or the field, or belongs
  // to the field.
  const auto take_unquoted = [&](char c, bool line_end) {
    if (line_end) {
      end_field();
      end_record();
      state = State::start_record;
    } else if (c == delimiter) {
      end_field();
      state = State::start_field;
    } else {
      field += c;
      state = State::in_field;
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\n' || c == '\r';
    // Skips the "\n" of a "\r\n" so the pair ends one record; otherwise "a\r\nb" would get an
    // empty row in the middle.
    if (line_end && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' && state != State::in_quoted) ++i;
    switch (state) {
      case State::start_record:
        if (line_end) {
          rows.emplace_back();  // an empty line
          break;
        }
        [[fallthrough]];
      case State::start_field:
        if (c == '"') state = State::in_quoted;
        else take_unquoted(c, line_end);
        break;
      case State::in_field:
        take_unquoted(c, line_end);
        break;
      case State::in_quoted:
        // Whether this quote closes the part is known only at the next character: `"a""b"` gives
        // a"b.
        if (c == '"') state = State::quote_in_quoted;
        else field += c;
        break;
      case State::quote_in_quoted:
        // A doubled quote stands for one; anything else closes the quoted
        // part, and text after it belongs to the field.
        if (c == '"') {
          field += '"';
          state = State::in_quoted;
        } else {
          take_unquoted(c, line_end);
        }
        break;
    }
  }
  // Text without a final line end leaves a record open: "a,b" gets its row here, "a,b\n" already
  // has it. A quote that was never closed ends here too, keeping what was read.
  if (state != State::start_record) {
    end_field();
    end_record();
  }
  return rows;
}

CsvTable::CsvTable(std::string_view text, char delimiter) {
  std::vector<CsvRow> rows = parse_csv(text, delimiter);
  if (rows.empty()) return;
  header_ = std::move(rows.front());
  // Assignment lets a later duplicate win: with "a,b,a", a maps to 2.
  for (std::size_t i = 0; i < header_.size(); ++i) columns_[header_[i]] = i;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (!rows[r].empty()) data_.push_back(std::move(rows[r]));
  }
}

std::optional<std::string_view> CsvTable::find_cell(std::size_t row, std::string_view column) const {
  const auto it = columns_.find(std::string(column));
  if (it == columns_.end()) return std::nullopt;
  // `row` must be below size(); it is not checked.
  const CsvRow& cells = data_[row];
  if (it->second >= cells.size()) return std::nullopt;
  return cells[it->second];
}

}  // namespace korvel::common
