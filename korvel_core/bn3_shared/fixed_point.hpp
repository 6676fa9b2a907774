// Decimal text of the numbers in bn3's result files and console lines.
#pragma once

#include <string>

namespace korvel::bn3 {

// `value` in decimal with exactly `digits` digits after the point (no point
// with 0 digits): the decimal nearest to the exact binary value, an exact tie
// going to the even digit. Throws std::invalid_argument for NaN, infinities
// and a negative `digits`.
std::string fixed_point(double value, int digits);

}  // namespace korvel::bn3
