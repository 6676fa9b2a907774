/*
 * Cuts and trims UTF-8 text by decoding it character by character and testing each against a fixed
 * set of code points. The splitting and trimming functions return views into the caller's text,
 * which must outlive them; one_line returns a string of its own. list_entries chains the others:
 * it splits at newlines, then trims each line.
 */
#include "common/text_lines.hpp"

#include "common/utf8.hpp"

namespace korvel::common {

namespace {

// Where the line break at `at` ends.
std::size_t after_break(std::string_view text, std::size_t at) {
  // In "a\r\nb" the break at 1 ends at 3, so the pair makes no empty line between; U+2028 ends
  // three bytes on.
  if (text.substr(at).starts_with("\r\n")) return at + 2;
  return at + decode_utf8(text.substr(at)).length;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Scans forwards, moving keep past each character that stays: "a b  " sets it to 1, then 3. Text
// that is all white space leaves it at 0.
std::string_view trim_end(std::string_view utf8) {
  std::size_t keep = 0;  // end of the last character that is not white space
  for (std::size_t i = 0; i < utf8.size();) {
    const CodePoint cp = decode_utf8(utf8.substr(i));
    i += cp.length;
    if (!cp.valid || !is_white_space(cp.value)) keep = i;
  }
  return utf8.substr(0, keep);
}

std::string_view trim(std::string_view utf8) {
  std::size_t start = 0;
  while (start < utf8.size()) {
    const CodePoint cp = decode_utf8(utf8.substr(start));
    if (!cp.valid || !is_white_space(cp.value)) break;
    start += cp.length;
  }
  return trim_end(utf8.substr(start));
}

std::size_t find_line_break(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const CodePoint cp = decode_utf8(utf8.substr(i));
    if (cp.valid && is_line_break(cp.value)) return i;
    i += cp.length;
  }
  return utf8.size();
}

std::vector<std::string_view> split_lines(std::string_view utf8) {
  std::vector<std::string_view> lines;
  while (!utf8.empty()) {
    const std::size_t end = find_line_break(utf8);
    lines.push_back(utf8.substr(0, end));
    // A final break instead leaves utf8 empty and ends the loop: "a\n" gives one line, "\n\n" two
    // empty ones.
    if (end == utf8.size()) break;
    utf8.remove_prefix(after_break(utf8, end));
  }
  return lines;
}

std::vector<std::string_view> split_newlines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A byte search is enough, since UTF-8 never uses these two bytes inside a longer character.
    const std::size_t end = text.find_first_of("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(after_break(text, end));
  }
  return lines;
}

std::vector<std::string_view> list_entries(std::string_view text) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  std::vector<std::string_view> entries;
  // Not split_lines, which would also cut an entry at characters such as U+2028.
  for (const std::string_view line : split_newlines(text)) {
    if (const std::string_view entry = trim(line); !entry.empty()) entries.push_back(entry);
  }
  return entries;
}

std::string one_line(std::string text) {
  // Replaces byte for byte, so "\r\n" becomes two spaces and the length stays.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace korvel::common
