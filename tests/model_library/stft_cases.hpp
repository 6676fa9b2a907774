// The table of generated one-node STFT models (make_stft_models.py) and a
// fixture that makes them once per test program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model_library/runtime/runtime.hpp"
#include "scratch.hpp"

namespace korvel::test::stft {

using korvel::runtime::Session;
using korvel::runtime::Tensor;

// Number of signals in each input: shape(), the buffer signal() fills and the expected outputs all
// take their first dimension from it.
constexpr std::int64_t BATCH = 3;

struct Case {
  std::string name;
  std::int64_t frame = 0;
  std::int64_t hop = 0;
  std::string window;  // hann, none, both, implicit
  bool onesided = true;
  int rank = 3;
  std::string kind;  // float, complex, double
  std::int64_t length = 0;

  std::int64_t channels() const { return kind == "complex" ? 2 : 1; }
  // The product of these dimensions must equal the size of signal()'s buffer, so rank 2, which
  // drops the last dimension, fits only kinds with one channel.
  std::vector<std::int64_t> shape() const {
    if (rank == 2) return {BATCH, length};
    return {BATCH, length, channels()};
  }
};

class StftTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<korvel::test::ScratchDir>("korvel-stft-test");
    const std::string command = std::string("'") + KORVEL_TEST_PYTHON + "' '" + KORVEL_MAKE_STFT_MODELS + "' table '" +
                                dir_->path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream list(dir_->path() / "cases.txt");
    for (std::string line; std::getline(list, line);) {
      std::istringstream fields(line);
      Case c;
      int onesided = 1;
      // Fields are split at whitespace in this fixed order, so each line of cases.txt needs a word
      // in every column; a case without a window says so with "none".
      fields >> c.name >> c.frame >> c.hop >> c.window >> onesided >> c.rank >> c.kind >> c.length;
      c.onesided = onesided != 0;
      cases_.push_back(c);
    }
    // With an empty table, a test that loops over cases_ would pass without checking anything.
    ASSERT_FALSE(cases_.empty());
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::filesystem::path model(const Case& c) { return dir_->path() / (c.name + ".onnx"); }
  // The name must be in the table; the reference points into cases_, which is filled once before
  // the tests run.
  static const Case& find(const std::string& name) {
    return *std::find_if(cases_.begin(), cases_.end(), [&](const Case& c) { return c.name == name; });
  }

  // Noise and a tone: every bin gets energy, and errors in any show.
  static std::vector<float> signal(const Case& c, unsigned seed = 1) {
    // A fixed seed gives the same samples on each call, so results from separate sessions can be
    // compared.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> v(static_cast<std::size_t>(BATCH * c.length * c.channels()));
    // The tone's phase runs on over the flat buffer, through channels and batch rows alike.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = noise(rng) + 0.5f * std::sin(0.05f * static_cast<float>(i));
    return v;
  }

  static Tensor run(const Session& s, const Case& c, const std::vector<float>& input) {
    return s.run("signal", input, c.shape(), {"y"}).at(0);
  }

  static inline std::unique_ptr<korvel::test::ScratchDir> dir_;
  static inline std::vector<Case> cases_;
};

// max |a - b| over max |b|: a spectrum's small bins carry no meaning alone.
inline double relative_error(const std::vector<float>& a, const std::vector<double>& b) {
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    diff = std::max(diff, std::abs(static_cast<double>(a[i]) - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return diff / scale;
}

}  // namespace korvel::test::stft
