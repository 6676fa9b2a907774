// Console lines: the host reads standard output line by line, so every line
// is written whole and flushed at once. All console output of bn3 goes through
// these functions, so the UTF-8 switch covers it.
#pragma once

#include <string>
#include <string_view>

namespace korvel::bn3 {

// Writes `line` (through console_text) and a line end to standard output and
// flushes.
void print_line(std::string_view line);

// The same on standard error (failure reports, usage errors).
void print_error_line(std::string_view line);

// From now on, bytes that are not valid UTF-8 are written as '?' on both
// standard streams instead of passing through. Paths are bytes on Linux, so a
// file name in another encoding must not reach the host as broken UTF-8.
void switch_streams_to_utf8();

// `line` as it goes to the console: every control character, the ones a
// reader could take for a line end above all, is shown escaped, so that one
// console line is always one event whatever a file name holds. \t, \n and \r
// are written so; every other C0 control, DEL and the C1 controls (U+0080 to
// U+009F) as \xNN with the code point in two lower-case hex digits; U+2028
// and U+2029 as \u2028 and \u2029 (the forms of Python's repr). A backslash
// is not escaped: a name holding one is an ordinary name, and the host keeps
// seeing it exactly as it matched it before. The price is that a name with a
// control character can read like one that spells out the escape; both stay
// one line each, which is what the escape is for. Other bytes, invalid UTF-8
// included, pass unchanged.
std::string console_text(std::string_view line);

}  // namespace korvel::bn3
