/*
 * Turns doubles into the text Python's str() gives and reads plain decimal text back. The writer
 * takes the shortest round-trip digits from std::to_chars and lays them out again by Python's
 * rules. The time difference is rounded first and then goes through the same writer, so both share
 * one notation.
 */
#include "bn3_export/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace korvel::bn3_export {

std::string python_float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, then Python's choice of notation.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string scientific(buffer, written.ptr);
  const std::size_t e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 12.5 arrives as "1.25e+01": digits "125", exponent 1, point 2, which ends as "12.5". The
  // bounds below keep 0.0001 (point -3) in fixed notation and send 0.00001 (point -4) to "1e-05".
  const int point = exponent + 1;  // digits before the decimal point
  if (point > 16 || point < -3) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    text += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) text += "0";
    return text + std::to_string(magnitude);
  }
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  const auto whole = static_cast<std::size_t>(point);
  // No digit is left for after the point: 120 has digits "12" and point 3, so one zero is filled
  // in and ".0" closes it as "120.0".
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::optional<double> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars stops at the first character it can't use, so the end check turns down "12.5 s" and
  // "1e5". It does accept "inf" and "nan", which isfinite then rejects.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string decimal_difference_text(double later, double earlier) {
  // n / 1e6 is the double nearest the 6-decimal value, whose shortest text
  // is that decimal.
  return python_float_text(std::round((later - earlier) * 1e6) / 1e6);
}

}  // namespace korvel::bn3_export
