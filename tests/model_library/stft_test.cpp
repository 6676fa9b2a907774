// Our STFT kernel inside ONNX Runtime: which nodes it takes, threads and
// batches, refusals, over a table of generated one-node models
// (make_stft_models.py). Its accuracy table is stft_accuracy_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "model_library/runtime/stft.hpp"
#include "stft_cases.hpp"

namespace {

using namespace korvel::test::stft;
using korvel::runtime::Error;
using korvel::runtime::Session;
using korvel::runtime::SessionOptions;
using korvel::runtime::Tensor;
using ::testing::HasSubstr;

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
    std::vector<float> input(static_cast<std::size_t>(BATCH * length));
    for (float& v : input) v = noise(rng);
    const std::int64_t shape[] = {BATCH, length};
    const Tensor got = ours->run("signal", input, shape, {"y"}).at(0);
    const Tensor reference = theirs.run("signal", input, shape, {"y"}).at(0);
    ASSERT_EQ(got.shape, (std::vector<std::int64_t>{BATCH, 6}));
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

// The kernel's output on a fixed input, recorded with the kernel version it
// belongs to. Optimised model copies are keyed on stft::KERNEL_VERSION, so a
// change to what `compute` writes that leaves the version as it was would let
// old copies go on serving the old kernel's results. Raise the version with
// any such change and record the digest this test prints. The input and
// window come from integer arithmetic alone, so no libm enters the digest;
// another CPU architecture may round differently and records its own.
struct RecordedOutput {
  std::string_view architecture;
  int kernel_version = 0;
  std::uint64_t digest = 0;
};
constexpr RecordedOutput RECORDED_OUTPUTS[] = {
    {"x86_64", 1, 0xf71687265bb01a7e},
};

#if defined(__x86_64__)
constexpr std::string_view ARCHITECTURE = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCHITECTURE = "aarch64";
#else
constexpr std::string_view ARCHITECTURE = "other";
#endif

// FNV-1a over the bit patterns of every output value, over geometries that
// take each path of the kernel: the models' frame and hop with a window, an
// odd length, a length that is no power of two, two-sided output, and frame
// counts that leave SIMD lanes unused.
std::uint64_t kernel_output_digest() {
  namespace stft = korvel::runtime::stft;
  struct Call {
    std::int64_t batch, length, step, frame;
    bool windowed, onesided;
  };
  const Call calls[] = {{2, 4800, 320, 640, true, true},
                        {3, 1000, 97, 255, false, true},
                        {1, 2000, 160, 400, true, false},
                        {1, 777, 1, 777, true, true}};
  std::uint64_t digest = 0xcbf29ce484222325u;
  std::uint32_t state = 12345;
  for (const Call& call : calls) {
    std::vector<float> signal(static_cast<std::size_t>(call.batch * call.length));
    for (float& v : signal) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<std::int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    std::vector<float> window;
    if (call.windowed) {
      const std::int64_t n = call.frame;
      for (std::int64_t i = 0; i < n; ++i)
        window.push_back(static_cast<float>(4 * i * (n - 1 - i)) / static_cast<float>((n - 1) * (n - 1)));
    }
    const std::int64_t shape[] = {call.batch, call.length, 1};
    const stft::Geometry g = stft::geometry(shape, call.step, std::nullopt, call.frame, call.onesided);
    std::vector<float> out(g.output_size());
    stft::compute(g, signal.data(), window, 0, g.batch, out.data());
    for (const float v : out) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      for (int byte = 0; byte < 4; ++byte, bits >>= 8) digest = (digest ^ (bits & 0xFFu)) * 0x100000001b3u;
    }
  }
  return digest;
}

TEST(StftKernelVersion, OutputChangedWithoutRaisingTheKernelVersion) {
  namespace stft = korvel::runtime::stft;
  const std::uint64_t digest = kernel_output_digest();
  std::ostringstream shown;
  shown << "0x" << std::hex << std::setw(16) << std::setfill('0') << digest;
  const RecordedOutput* recorded = nullptr;
  for (const RecordedOutput& r : RECORDED_OUTPUTS) {
    if (r.architecture == ARCHITECTURE) recorded = &r;
  }
  if (!recorded)
    GTEST_SKIP() << "no output recorded on " << ARCHITECTURE << "; record {\"" << ARCHITECTURE << "\", "
                 << stft::KERNEL_VERSION << ", " << shown.str() << "}";
  if (recorded->kernel_version != stft::KERNEL_VERSION) {
    FAIL() << "stft::KERNEL_VERSION is " << stft::KERNEL_VERSION << " but the output on record is version "
           << recorded->kernel_version << "'s: record {\"" << ARCHITECTURE << "\", " << stft::KERNEL_VERSION << ", "
           << shown.str() << "}";
  }
  EXPECT_EQ(digest, recorded->digest) << "the STFT kernel's output changed (digest " << shown.str()
                                      << ") while stft::KERNEL_VERSION stayed " << stft::KERNEL_VERSION
                                      << ": raise it and record the new digest for the new version";
}

}  // namespace
