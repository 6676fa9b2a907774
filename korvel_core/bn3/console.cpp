/*
 * Turns text into single console lines and supplies the writers for the standard streams.
 * console_line replaces invalid UTF-8 when that switch is on, has console_text escape control
 * characters and line separators, and then adds the one real line end. The writers lock the stream
 * around the write and its flush.
 */
#include "console.hpp"

#include <cstdio>

#include "utf8.hpp"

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
  return Console([](std::string_view text) { write_whole(stdout, text); },
                 [](std::string_view text) { write_whole(stderr, text); });
}

std::string Console::console_line(std::string_view line) const {
  std::string text = console_text(utf8_only_.load() ? common::replace_invalid_utf8(line) : std::string(line));
  // Added after the escaping, since console_text would turn it into a backslash and an n.
  text += '\n';
  return text;
}

std::string console_text(std::string_view line) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = byte(i);
    unsigned code = 0x100;  // none: the byte is copied
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < line.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
      // The increment consumes the second byte, whose value is the code point itself: C2 85 gives
      // 0x85, written as \x85.
      code = byte(++i);  // U+0080..U+009F
    } else if (c == 0xE2 && i + 2 < line.size() && byte(i + 1) == 0x80 &&
               (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      out += byte(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (code == 0x100) {
      out += static_cast<char>(c);
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      // code is at most 0x9F here, so two digits are enough: 0x1B gives 1 and b.
      out += HEX[code >> 4];
      out += HEX[code & 0xF];
    }
  }
  return out;
}

}  // namespace korvel::bn3
