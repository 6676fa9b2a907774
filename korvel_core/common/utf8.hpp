// UTF-8 in std::string: decoding one code point at a time, validation and the
// two ways bytes that are not UTF-8 are replaced.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::common {

// One code point decoded from the front of `text` (which must not be empty).
// An invalid sequence gives `valid == false` and the length of its maximal
// ill-formed subpart (at least 1), the unit that one U+FFFD replaces.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
  bool valid = false;
};
CodePoint decode_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// Byte offset of the first invalid UTF-8 sequence, or nullopt when valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// `text` with every maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view text);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence
// (stray continuation bytes, cut-off or overlong sequences, surrogates, code
// points above U+10FFFF) replaced by '?', one '?' per byte.
std::string replace_invalid_utf8(std::string_view bytes);

// `text` with everything that could break a line or act on a terminal shown
// as an escape, so that one line of it stays one line for any reader (a host
// that splits at Python's line ends included) and no two texts look alike:
// a backslash as \\; \n, \r and \t; every other C0 control, DEL and the C1
// controls (U+0080 to U+009F) as \xNN, two lower-case hex digits of the code
// point; U+2028 and U+2029 as \u2028 and \u2029; every byte that is not part
// of well-formed UTF-8 as \xNN of that byte. Everything else is kept.
std::string escape_controls(std::string_view text);

// Unicode lower-case mapping of UTF-8 text: simple one-to-one mapping per
// code point; invalid bytes are copied as they are.
std::string to_lower(std::string_view utf8);

}  // namespace korvel::common
