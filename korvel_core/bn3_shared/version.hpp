// What `--version` prints, for bn3 and bn3-cluster alike.
#pragma once

#include <string>
#include <string_view>

namespace korvel::bn3 {

// The release of these programs: the project's version in CMake, the one
// place it is set.
std::string_view release();

// "<program> <release>" and "ONNX Runtime <runtime_release>", one line each:
// what a bug report quotes and what a host checks of the programs it bundles.
std::string version_text(std::string_view program, std::string_view runtime_release);

}  // namespace korvel::bn3
