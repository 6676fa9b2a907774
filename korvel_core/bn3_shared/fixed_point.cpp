#include "bn3_shared/fixed_point.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace korvel::bn3 {

std::string fixed_point(double value, int digits) {
  if (!std::isfinite(value)) throw std::invalid_argument("no fixed-point form for a value that is not finite");
  if (digits < 0) throw std::invalid_argument("fixed_point: negative number of digits");
  // libstdc++'s to_chars prints the exact binary value correctly rounded,
  // exact ties to even (the tests pin this), which is the form we need.
  std::string out(330 + static_cast<std::size_t>(digits), '\0');
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, digits);
  if (ec != std::errc{}) throw std::invalid_argument("fixed_point: value too long to format");
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

}  // namespace korvel::bn3
