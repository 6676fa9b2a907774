// White space and line breaks of UTF-8 text, as Python's str methods see
// them: the files we read are also read by Python programs (birdnet, the
// host), and both sides must cut and trim them alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::common {

// The characters str.isspace() accepts.
bool is_white_space(char32_t c);

// The characters str.splitlines() breaks at.
bool is_line_break(char32_t c);

// `utf8` without white space at the ends (str.strip() and str.rstrip()). An
// invalid byte is not white space and is kept.
std::string_view trim(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Byte offset of the first line break (is_line_break) in `utf8`, or its size.
std::size_t find_line_break(std::string_view utf8);

// str.splitlines(): the lines between line breaks, "\r\n" counting as one, no
// empty line after a final break.
std::vector<std::string_view> split_lines(std::string_view utf8);

// The lines of universal newlines: only "\n", "\r\n" and "\r" end a line, no
// empty line after a final one.
std::vector<std::string_view> split_newlines(std::string_view text);

// `text` with each "\n" and "\r" made a space, so that a message fills one
// line of a log or console.
std::string one_line(std::string text);

// The entries of a list file such as a file list: a leading byte-order mark
// skipped, lines as split_newlines gives them, each trimmed, blank ones
// dropped.
std::vector<std::string_view> list_entries(std::string_view text);

}  // namespace korvel::common
