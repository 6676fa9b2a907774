// Console lines: the host reads standard output line by line, so every line
// is written whole and flushed at once. All console output of bn3 goes through
// these functions, so the UTF-8 switch covers it.
#pragma once

#include <string>
#include <string_view>

namespace korvel::bn3 {

// Writes `line` and a line end to standard output and flushes.
void print_line(std::string_view line);

// The same on standard error (failure reports, usage errors).
void print_error_line(std::string_view line);

// From now on, bytes that are not valid UTF-8 are written as '?' on both
// standard streams instead of passing through. Paths are bytes on Linux, so a
// file name in another encoding must not reach the host as broken UTF-8.
void switch_streams_to_utf8();

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// (stray continuation bytes, cut-off or overlong sequences, surrogates, code
// points above U+10FFFF) replaced by '?', one '?' per byte.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace korvel::bn3
