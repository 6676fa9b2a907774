// This build's release (project(VERSION ...) of the top CMakeLists.txt), said
// once for the programs' --version and the optimised copy's key.
#pragma once

#include <string_view>

namespace korvel::common {

std::string_view release();

}  // namespace korvel::common
