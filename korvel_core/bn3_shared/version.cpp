/*
 * Joins the program's name and both releases into two lines of text; the caller supplies the
 * runtime's.
 */
#include "bn3_shared/version.hpp"

#include "common/release.hpp"

namespace korvel::bn3 {

std::string_view release() { return common::release(); }

std::string version_text(std::string_view program, std::string_view runtime_release) {
  return std::string(program) + " " + std::string(release()) + "\nONNX Runtime " + std::string(runtime_release) + "\n";
}

}  // namespace korvel::bn3
