/*
 * Builds the two-line version text: the program with its release, then the ONNX Runtime version.
 */
#include "version.hpp"

#include "model_library.hpp"

namespace korvel::bn3 {

std::string_view release() { return KORVEL_VERSION; }

std::string version_text(std::string_view program) {
  return std::string(program) + " " + std::string(release()) + "\nONNX Runtime " + model::runtime_version() + "\n";
}

}  // namespace korvel::bn3
