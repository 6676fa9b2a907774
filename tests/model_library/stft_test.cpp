// Our STFT kernel against ONNX Runtime's own and against the exact transform,
// over a table of generated one-node models (make_stft_models.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "scratch.hpp"

namespace {

using korvel::runtime::Error;
using korvel::runtime::Session;
using korvel::runtime::SessionOptions;
using korvel::runtime::Tensor;
using ::testing::HasSubstr;

constexpr std::int64_t kBatch = 3;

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
  std::vector<std::int64_t> shape() const {
    if (rank == 2) return {kBatch, length};
    return {kBatch, length, channels()};
  }
};

class StftTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new korvel::test::ScratchDir("korvel-stft-test");
    const std::string command = std::string("'") + KORVEL_TEST_PYTHON + "' '" + KORVEL_MAKE_STFT_MODELS + "' table '" +
                                dir_->path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream list(dir_->path() / "cases.txt");
    for (std::string line; std::getline(list, line);) {
      std::istringstream fields(line);
      Case c;
      int onesided = 1;
      fields >> c.name >> c.frame >> c.hop >> c.window >> onesided >> c.rank >> c.kind >> c.length;
      c.onesided = onesided != 0;
      cases_.push_back(c);
    }
    ASSERT_FALSE(cases_.empty());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::filesystem::path model(const Case& c) { return dir_->path() / (c.name + ".onnx"); }
  static const Case& find(const std::string& name) {
    return *std::find_if(cases_.begin(), cases_.end(), [&](const Case& c) { return c.name == name; });
  }

  // Noise and a tone: every bin gets energy, and errors in any show.
  static std::vector<float> signal(const Case& c, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> v(static_cast<std::size_t>(kBatch * c.length * c.channels()));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = noise(rng) + 0.5f * std::sin(0.05f * static_cast<float>(i));
    return v;
  }

  static Tensor run(const Session& s, const Case& c, const std::vector<float>& input) {
    return s.run("signal", input, c.shape(), {"y"}).at(0);
  }

  static inline korvel::test::ScratchDir* dir_ = nullptr;
  static inline std::vector<Case> cases_;
};

// max |a - b| over max |b|: a spectrum's small bins carry no meaning alone.
double relative_error(const std::vector<float>& a, const std::vector<double>& b) {
  double diff = 0, scale = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    diff = std::max(diff, std::abs(static_cast<double>(a[i]) - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return diff / scale;
}

// The operator's definition, evaluated directly in double precision.
std::vector<double> exact_stft(const Case& c, const std::vector<float>& x) {
  const std::int64_t n = c.frame;
  const std::int64_t frames = (c.length - n) / c.hop + 1;
  const std::int64_t bins = c.onesided ? n / 2 + 1 : n;
  std::vector<double> window(static_cast<std::size_t>(n), 1.0);
  if (c.window == "hann" || c.window == "both") {
    for (std::int64_t i = 0; i < n; ++i) {
      window[static_cast<std::size_t>(i)] =
          static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
    }
  }
  std::vector<std::complex<double>> twiddle(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    twiddle[static_cast<std::size_t>(i)] = std::polar(1.0, -2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(kBatch * frames * bins * 2));
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t f = 0; f < frames; ++f) {
      for (std::int64_t k = 0; k < bins; ++k) {
        std::complex<double> sum = 0;
        for (std::int64_t i = 0; i < n; ++i) {
          sum += static_cast<double>(x[static_cast<std::size_t>(b * c.length + f * c.hop + i)]) *
                 window[static_cast<std::size_t>(i)] * twiddle[static_cast<std::size_t>((k * i) % n)];
        }
        out.push_back(sum.real());
        out.push_back(sum.imag());
      }
    }
  }
  return out;
}

TEST_F(StftTest, OwnKernelMatchesOnnxRuntimeAndTheExactTransform) {
  for (const Case& c : cases_) {
    if (c.kind != "float") continue;
    SCOPED_TRACE(c.name);
    const Session ours(model(c), {});
    ASSERT_EQ(ours.stft_nodes().size(), 1u);
    EXPECT_TRUE(ours.stft_nodes()[0].own_kernel) << ours.stft_nodes()[0].why;

    const auto input = signal(c);
    const Tensor got = run(ours, c, input);
    const std::int64_t bins = c.onesided ? c.frame / 2 + 1 : c.frame;
    EXPECT_EQ(got.shape, (std::vector<std::int64_t>{kBatch, (c.length - c.frame) / c.hop + 1, bins, 2}));
    EXPECT_LT(relative_error(got.values, exact_stft(c, input)), 2e-6);

    const Session theirs(model(c), {.own_stft_kernel = false});
    EXPECT_TRUE(theirs.stft_nodes().empty());
    if (c.window == "implicit") {
      // Without window and frame_length the definition takes the whole signal
      // as one frame; ONNX Runtime's kernel refuses such a node.
      EXPECT_THROW(run(theirs, c, input), Error);
      continue;
    }
    const Tensor reference = run(theirs, c, input);
    ASSERT_EQ(got.shape, reference.shape);
    const std::vector<double> onnx_runtime(reference.values.begin(), reference.values.end());
    EXPECT_LT(relative_error(got.values, onnx_runtime), 1e-4);
  }
}

TEST_F(StftTest, NodesOurKernelDoesNotCoverStayWithOnnxRuntime) {
  const std::map<std::string, std::string> why = {{"complex", "complex signal"}, {"double", "signal of double"}};
  for (const Case& c : cases_) {
    if (c.kind == "float") continue;
    SCOPED_TRACE(c.name);
    const Session ours(model(c), {});
    const Session theirs(model(c), {.own_stft_kernel = false});
    ASSERT_EQ(ours.stft_nodes().size(), 1u);
    EXPECT_FALSE(ours.stft_nodes()[0].own_kernel);
    EXPECT_EQ(ours.stft_nodes()[0].name, "stft");
    EXPECT_EQ(ours.stft_nodes()[0].why, why.at(c.kind));
    const auto input = signal(c);
    const Tensor got = run(ours, c, input);
    const Tensor reference = run(theirs, c, input);
    EXPECT_EQ(got.shape, reference.shape);
    EXPECT_EQ(got.values, reference.values);
  }
}

TEST_F(StftTest, ThreadsAndBatchSplitsGiveTheSameResults) {
  const Case& c = find("stft_640_320_hann_1_3_float");
  const Session single(model(c), {.intra_op_threads = 1, .inter_op_threads = 1});
  const Session pooled(model(c), {.intra_op_threads = 2, .inter_op_threads = 1});
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<float>> expected;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    inputs.push_back(signal(c, seed));
    expected.push_back(run(single, c, inputs.back()).values);
  }
  EXPECT_EQ(run(pooled, c, inputs[0]).values, expected[0]);

  std::vector<std::vector<std::vector<float>>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) got[t].push_back(run(t % 2 ? pooled : single, c, inputs[t]).values);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < 4; ++t) {
    for (const auto& values : got[t]) EXPECT_EQ(values, expected[t]) << "thread " << t;
  }
}

// Shape inference once wrote the dimensions it can't know (the frames, the
// bins without a window of known size, an open batch) as the size -1, so a
// model whose dense layer takes the frames (frames x bins folded into one
// dimension, or the frames moved last) failed to load.
TEST(StftFolded, ModelsWhoseDenseLayersTakeTheFramesLoadAndMatchOnnxRuntime) {
  const korvel::test::ScratchDir dir("korvel-stft-folded");
  const std::string command = std::string("'") + KORVEL_TEST_PYTHON + "' '" + KORVEL_MAKE_STFT_MODELS + "' folded '" +
                              dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream list(dir / "folded.txt");
  int cases = 0;
  for (std::string name; list >> name;) {
    std::int64_t length = 0;
    list >> length;
    SCOPED_TRACE(name);
    ++cases;
    const std::filesystem::path model = dir / (name + ".onnx");
    std::unique_ptr<Session> ours;
    ASSERT_NO_THROW(ours = std::make_unique<Session>(model, SessionOptions{}));
    ASSERT_EQ(ours->stft_nodes().size(), 1u);
    EXPECT_TRUE(ours->stft_nodes()[0].own_kernel) << ours->stft_nodes()[0].why;
    const Session theirs(model, {.own_stft_kernel = false});

    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> input(static_cast<std::size_t>(kBatch * length));
    for (float& v : input) v = noise(rng);
    const std::int64_t shape[] = {kBatch, length};
    const Tensor got = ours->run("signal", input, shape, {"y"}).at(0);
    const Tensor reference = theirs.run("signal", input, shape, {"y"}).at(0);
    ASSERT_EQ(got.shape, (std::vector<std::int64_t>{kBatch, 6}));
    ASSERT_EQ(got.shape, reference.shape);
    EXPECT_LT(relative_error(got.values, std::vector<double>(reference.values.begin(), reference.values.end())), 1e-4);
  }
  EXPECT_EQ(cases, 6);
}

TEST_F(StftTest, SignalShorterThanAFrameFailsAsWithOnnxRuntime) {
  Case c = find("stft_1024_256_both_1_2_float");
  c.length = 1000;
  const auto input = signal(c);
  const Session ours(model(c), {});
  EXPECT_THAT([&] { run(ours, c, input); },
              ::testing::ThrowsMessage<Error>(HasSubstr("frame_length 1024 exceeds the signal's 1000 samples")));
  const Session theirs(model(c), {.own_stft_kernel = false});
  EXPECT_THROW(run(theirs, c, input), Error);
}

}  // namespace
