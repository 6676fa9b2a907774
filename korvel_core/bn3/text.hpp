// Text helpers shared by the bn3 units. All text is UTF-8 in std::string;
// bytes that are not valid UTF-8 pass through the helpers unchanged unless a
// helper says otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::bn3 {

// `value` in decimal with exactly `digits` digits after the point (no point
// with 0 digits): the decimal nearest to the exact binary value, an exact tie
// going to the even digit. Throws std::invalid_argument for NaN, infinities
// and a negative `digits`.
std::string fixed_point(double value, int digits);

// The white-space set used for trimming file-list lines and log lines.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Unicode lower-case mapping of UTF-8 text (used on both sides of every
// file-name lookup, so the two always agree). Simple one-to-one mapping per
// code point; invalid bytes are copied as they are.
std::string to_lower(std::string_view utf8);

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

// `text` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// All bytes of the file at `path`. Throws std::system_error, whose message
// names the file, when it can't be opened or read (a folder included).
std::string read_file_bytes(const std::string& path);

}  // namespace korvel::bn3
