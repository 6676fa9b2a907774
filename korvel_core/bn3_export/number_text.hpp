// Numbers as the review tools' tables write them. Where birdnet-analyzer
// writes a Python float with str(), so do we: its tables and ours must agree
// byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::bn3_export {

// What Python's repr(float) gives: the shortest text that reads back as
// `value`, in fixed notation with at least one digit after the point ("3.0",
// "0.0001") from 1e-4 up to 1e16, in exponent notation ("1e-05",
// "1.5e+16") outside.
std::string python_float_text(double value);

// A decimal number as bn3 writes them ("12.5", "0.8432"); nullopt for
// anything else, a blank or an infinity included.
std::optional<double> read_decimal(std::string_view text);

// `value` rounded to 6 decimals, as python_float_text writes it: the
// difference of two times read from text, without the float's residue
// (10.3 - 7.3 gives "3.0", not "3.0000000000000004").
std::string decimal_difference_text(double later, double earlier);

}  // namespace korvel::bn3_export
