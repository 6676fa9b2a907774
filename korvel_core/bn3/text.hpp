// Text helpers shared by the bn3 units.
#pragma once

#include <string>
#include <string_view>

namespace korvel::bn3 {

// `value` in decimal with exactly `digits` digits after the point: the decimal
// nearest to the exact binary value, an exact tie going to the even digit.
std::string fixed_point(double value, int digits);

// The white-space set used for trimming file-list lines and log lines.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Unicode lower-case mapping of UTF-8 text (used on both sides of every
// file-name lookup, so the two always agree).
std::string to_lower(std::string_view utf8);

}  // namespace korvel::bn3
