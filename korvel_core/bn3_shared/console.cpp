/*
 * Builds each console line with its control characters escaped, and writes finished text to a
 * standard stream in one piece.
 */
#include "bn3_shared/console.hpp"

#include <cstdio>

#include "common/posix_io.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3 {

namespace {

void write_whole(std::FILE* stream, std::string_view text) {
  // One locked write and flush, so lines from different threads never mix.
  flockfile(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

Console Console::standard_streams() {
  common::open_missing_standard_descriptors();
  return Console([](std::string_view text) { write_whole(stdout, text); },
                 [](std::string_view text) { write_whole(stderr, text); });
}

std::string Console::console_line(std::string_view line) const {
  // Invalid bytes are replaced first, before the escaping could show them as \xNN.
  std::string text =
      utf8_only_.load() ? common::escape_controls(common::replace_invalid_utf8(line)) : common::escape_controls(line);
  // Added after the escaping, which would otherwise escape this line end too.
  text += '\n';
  return text;
}

}  // namespace korvel::bn3
