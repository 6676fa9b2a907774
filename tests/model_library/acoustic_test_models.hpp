// Generated test models for the runtime and acoustic tests: make_models.py run
// by the test environment's Python into a folder (a ScratchDir, scratch.hpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "scratch.hpp"

namespace korvel::test {

// Writes OUT/model.onnx and OUT/labels.txt; `extra` goes to make_models.py as is.
inline void make_acoustic_model(const std::filesystem::path& out, int labels, const std::string& extra = "") {
  std::string command = std::string("'") + KORVEL_TEST_PYTHON + "' '" + KORVEL_MAKE_MODELS + "' acoustic '" +
                        out.string() + "' --labels " + std::to_string(labels) + " " + extra;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace korvel::test
