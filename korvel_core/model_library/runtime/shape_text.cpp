/*
 * Builds a tensor shape's bracketed text by appending dimensions in order.
 */
#include <string>

#include "model_library/runtime/runtime.hpp"

namespace korvel::runtime {

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Any negative counts as free, zero doesn't: {-1, 0, -1} gives "[batch, 0, ?]".
    text += (i ? ", " : "") + (shape[i] >= 0 ? std::to_string(shape[i]) : i == 0 ? std::string("batch") : "?");
  }
  return text + "]";
}

}  // namespace korvel::runtime
