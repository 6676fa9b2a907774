// Console lines: the host reads standard output line by line, so every line
// is written whole and flushed at once.
#pragma once

#include <string_view>

namespace korvel::bn3 {

// Writes `line` and a line end to standard output and flushes.
void print_line(std::string_view line);

// From now on, bytes that are not valid UTF-8 are written as '?' on both
// standard streams instead of passing through.
void switch_streams_to_utf8();

}  // namespace korvel::bn3
