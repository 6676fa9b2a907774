// Our STFT kernel inside ONNX Runtime: which nodes it takes, threads and
// batches, refusals, over a table of generated one-node models
// (make_stft_models.py). Its accuracy table is stft_accuracy_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "stft_cases.hpp"

namespace {

using namespace korvel::test::stft;
using korvel::runtime::Error;
using korvel::runtime::Session;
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
