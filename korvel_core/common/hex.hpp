// Lower-case hexadecimal digits, as every name, digest and escape of this
// system writes them.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::common {

inline char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// Appends `byte` as two hex digits, the high one first.
inline void append_hex(std::string& out, std::uint8_t byte) {
  out += hex_digit(byte >> 4);
  out += hex_digit(byte);
}

}  // namespace korvel::common
