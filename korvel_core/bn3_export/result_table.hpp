// A bn3 result file read back: its detection rows, with the texts bn3 wrote
// and the numbers they stand for.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::bn3_export {

struct Detection {
  std::string start_text, end_text;  // as bn3 wrote them ("3.0")
  double start = 0, end = 0;
  std::string scientific, common;
  std::string confidence_text;  // 4 digits, as bn3 wrote it
  double confidence = 0;
};

// A result file that isn't one bn3 wrote: no such header, a number that is
// none. The message names the file and the place.
class ResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` without a UTF-8 byte-order mark at its start: a result file saved
// again by a spreadsheet often begins with one.
std::string_view without_byte_order_mark(std::string_view text);

// The rows of the result file `text` (bn3's header, any line ends, RFC 4180
// quoting, a byte-order mark skipped), in file order. `name` is what messages
// call it.
std::vector<Detection> parse_result(std::string_view text, const std::string& name);

// The same from the file; throws ResultError, also when it can't be read or
// is not UTF-8.
std::vector<Detection> read_result(const std::filesystem::path& file);

}  // namespace korvel::bn3_export
