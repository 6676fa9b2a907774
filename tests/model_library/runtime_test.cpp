#include "model_library/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "acoustic_test_models.hpp"

namespace {

using korvel::runtime::ElementType;
using korvel::runtime::Error;
using korvel::runtime::Session;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::int64_t SAMPLES = 96000;
constexpr int kLabels = 7;

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scratch directory comes first, since dir_ is copied from it and the model is built under
    // that path.
    scratch_ = std::make_unique<korvel::test::ScratchDir>("korvel-runtime-test");
    dir_ = scratch_->path();
    korvel::test::make_acoustic_model(dir_, kLabels);
  }
  static void TearDownTestSuite() { scratch_.reset(); }
  static std::filesystem::path model() { return dir_ / "model.onnx"; }

  // Window k: a tone whose pitch depends on k, so every row scores differently.
  static std::vector<float> windows(int count) {
    std::vector<float> v(static_cast<std::size_t>(count * SAMPLES));
    for (int k = 0; k < count; ++k) {
      for (std::int64_t i = 0; i < SAMPLES; ++i) {
        v[static_cast<std::size_t>(k * SAMPLES + i)] =
            0.3f * static_cast<float>(std::sin(2 * M_PI * (300.0 + 1700.0 * k) * static_cast<double>(i) / 32000.0));
      }
    }
    return v;
  }

  static inline std::unique_ptr<korvel::test::ScratchDir> scratch_;
  static inline std::filesystem::path dir_;
};

TEST_F(RuntimeTest, DescribesInputsAndOutputsAsDeclared) {
  Session s(model(), {.intra_op_threads = 1, .inter_op_threads = 1});
  ASSERT_EQ(s.inputs().size(), 1u);
  EXPECT_EQ(s.inputs()[0].name, "input");
  EXPECT_EQ(s.inputs()[0].type, ElementType::float32);
  EXPECT_THAT(s.inputs()[0].shape, ElementsAre(-1, SAMPLES));
  ASSERT_EQ(s.outputs().size(), 2u);
  EXPECT_EQ(s.outputs()[0].name, "predictions");
  EXPECT_THAT(s.outputs()[0].shape, ElementsAre(-1, kLabels));
  ASSERT_NE(s.find_output("embeddings"), nullptr);
  EXPECT_EQ(s.find_output("logits"), nullptr);
  EXPECT_EQ(s.model_path(), model());
}

TEST_F(RuntimeTest, BatchRowsEqualSingleRunsAndOutputsComeInAskedOrder) {
  Session s(model(), {.intra_op_threads = 2, .inter_op_threads = 1});
  const auto input = windows(3);
  const std::int64_t shape[] = {3, SAMPLES};
  auto batch = s.run("input", input, shape, {"embeddings", "predictions"});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].name, "embeddings");
  EXPECT_THAT(batch[1].shape, ElementsAre(3, kLabels));
  ASSERT_EQ(batch[1].values.size(), 3u * kLabels);

  for (int k = 0; k < 3; ++k) {
    const std::int64_t one[] = {1, SAMPLES};
    auto single =
        s.run("input", std::span(input).subspan(static_cast<std::size_t>(k * SAMPLES), SAMPLES), one, {"predictions"});
    for (int j = 0; j < kLabels; ++j) {
      EXPECT_NEAR(single[0].values[static_cast<std::size_t>(j)],
                  batch[1].values[static_cast<std::size_t>(k * kLabels + j)], 1e-5)
          << "window " << k << " label " << j;
    }
  }
  // Different sounds must give different scores, or the rows above prove nothing.
  EXPECT_NE(batch[1].values[0], batch[1].values[kLabels]);
}

TEST_F(RuntimeTest, ConcurrentRunsOnOneSessionMatchSequentialRuns) {
  const Session s(model(), {.intra_op_threads = 1, .inter_op_threads = 1});
  const auto input = windows(4);
  const std::int64_t one[] = {1, SAMPLES};
  auto run_window = [&](int k) {
    return s
        .run("input", std::span(input).subspan(static_cast<std::size_t>(k * SAMPLES), SAMPLES), one, {"predictions"})[0]
        .values;
  };
  std::vector<std::vector<float>> expected;
  for (int k = 0; k < 4; ++k) expected.push_back(run_window(k));

  std::vector<std::vector<std::vector<float>>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) got[static_cast<std::size_t>(t)].push_back(run_window(t));
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    for (const auto& values : got[static_cast<std::size_t>(t)])
      EXPECT_EQ(values, expected[static_cast<std::size_t>(t)]);
  }
}

TEST_F(RuntimeTest, RefusesBadModelsAndBadCalls) {
  auto garbage = dir_ / "garbage.onnx";
  std::ofstream(garbage) << "not a model";

  struct LoadCase {
    std::filesystem::path path;
    int intra;
    const char* message;
  };
  for (const auto& c : std::vector<LoadCase>{
           {dir_ / "missing.onnx", 1, "missing.onnx"}, {garbage, 1, "garbage.onnx"}, {model(), 0, "thread counts"}}) {
    try {
      Session s(c.path, {.intra_op_threads = c.intra, .inter_op_threads = 1});
      ADD_FAILURE() << "loaded " << c.path;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }

  Session s(model(), {});
  const auto input = windows(1);
  const std::int64_t good[] = {1, SAMPLES};
  const std::int64_t too_big[] = {2, SAMPLES};
  const std::int64_t negative[] = {-1, SAMPLES};
  const std::int64_t wrong_width[] = {2, SAMPLES / 2};
  EXPECT_THAT([&] { s.run("audio", input, good, {"predictions"}); },
              ::testing::ThrowsMessage<Error>(HasSubstr("no input \"audio\"")));
  EXPECT_THAT([&] { s.run("input", input, good, {"scores"}); },
              ::testing::ThrowsMessage<Error>(HasSubstr("no output \"scores\"")));
  EXPECT_THAT([&] { s.run("input", input, too_big, {"predictions"}); },
              ::testing::ThrowsMessage<Error>(HasSubstr("does not fill shape [2, 96000]")));
  EXPECT_THAT([&] { s.run("input", input, negative, {"predictions"}); }, ::testing::Throws<Error>());
  // Fills the shape but not the model's declared width: ONNX Runtime refuses it.
  EXPECT_THAT([&] { s.run("input", input, wrong_width, {"predictions"}); },
              ::testing::ThrowsMessage<Error>(HasSubstr("inference failed")));
}

// ONNX Runtime's texts named the model's path twice, and a node by an empty
// name; ours names the path once and the node and the reason on one line.
TEST_F(RuntimeTest, AModelThatCantBeLoadedIsNamedOnceWithTheNodeAndTheReason) {
  const std::filesystem::path dir = dir_ / "unloadable";
  // The single quotes keep paths with spaces whole when the shell splits the command.
  const std::string command =
      std::string("'") + KORVEL_TEST_PYTHON + "' '" + KORVEL_MAKE_MODELS + "' unloadable '" + dir.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // Written after the command because an ofstream creates no directories.
  std::ofstream(dir / "garbage.onnx") << "not a model";

  struct Case {
    std::string file;
    std::string named_as;  // the path the text names, when not the file's
    std::string reason;    // what follows "cannot load model PATH: "
  };
  const auto incompatible = "[ShapeInferenceError] Incompatible dimensions for matrix multiplication";
  for (const Case& c : std::vector<Case>{
           {"named.onnx", "", std::string("node \"head\" (MatMul): ") + incompatible},
           {"unnamed.onnx", "", std::string("an unnamed MatMul node: ") + incompatible},
           {"unknown_op.onnx", "", "node \"odd\" (Frobnicate): No Op registered for Frobnicate"},
           {"garbage.onnx", "", "Protobuf parsing failed"},
           {"garbage.onnx", "/models/source.onnx", "Protobuf parsing failed"},
           {"missing.onnx", "", "File doesn't exist"},
       }) {
    SCOPED_TRACE(c.file + " " + c.named_as);
    const std::filesystem::path file = dir / c.file;
    // An empty named_as means the error should give the file's own path.
    const std::string named = c.named_as.empty() ? file.string() : c.named_as;
    try {
      Session s(file, {.named_as = c.named_as});
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      const std::string text = e.what();
      // Only the start is fixed, so the text may go on after the reason.
      EXPECT_THAT(text, ::testing::StartsWith("cannot load model " + named + ": " + c.reason)) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      // First and last occurrence coincide when the path appears once.
      EXPECT_EQ(text.find(named), text.rfind(named)) << "the path once: " << text;
      // Also holds when the file's path is absent, as it may be when named_as replaces it: both
      // searches then give npos.
      EXPECT_EQ(text.find(file.string()), text.rfind(file.string())) << "the file once: " << text;
    }
  }
}

// A saved graph given as bytes in memory runs as it does from its file, and
// ONNX Runtime reads no graph file: the caller decides which graph runs.
TEST_F(RuntimeTest, ASavedGraphLoadedFromMemoryRunsAsFromItsFile) {
  const std::filesystem::path dir = dir_ / "in_memory";
  // A head weight over 1 MiB (32 x 10000 floats), so the saved graph keeps it
  // in the weights file; the small head keeps the test quick under emulation.
  korvel::test::make_acoustic_model(dir / "source", 10000);
  const std::int64_t shape[] = {3, SAMPLES};
  const auto samples = windows(3);
  const auto scores = [&](const Session& s) { return s.run("input", samples, shape, {"predictions"}).at(0).values; };
  std::filesystem::create_directories(dir / "copy");
  {
    Session saving(dir / "source" / "model.onnx",
                   {.save_optimised_to = dir / "copy" / "model.onnx", .optimised_weights_name = "weights.bin"});
  }
  ASSERT_GT(std::filesystem::file_size(dir / "copy" / "weights.bin"), std::uintmax_t{1} << 20);
  const korvel::runtime::SessionOptions loading{.optimised = true, .named_as = dir / "source" / "model.onnx"};
  const auto from_files = scores(Session(dir / "copy" / "model.onnx", loading));
  std::ifstream in(dir / "copy" / "model.onnx", std::ios::binary);
  auto graph = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(dir / "copy" / "model.onnx");
  const Session from_memory({*graph, dir / "copy", graph}, loading);
  graph.reset();  // the session keeps it
  EXPECT_EQ(scores(from_memory), from_files);
  EXPECT_EQ(from_memory.model_path(), dir / "source" / "model.onnx");
}

// Pre-packed weights saved with the graph are mapped by a pre-packing load in
// place of packing's own result: the bits must be those of the same graph
// packed at load, and a load that doesn't pre-pack must ignore them.
TEST_F(RuntimeTest, PrePackedWeightsSavedWithAGraphComputeWhatPackingAtLoadComputes) {
  const std::filesystem::path dir = dir_ / "prepacked";
  korvel::test::make_acoustic_model(dir / "source", 10000);
  const std::int64_t shape[] = {4, SAMPLES};
  const auto samples = windows(4);
  const auto scores = [&](const Session& s) { return s.run("input", samples, shape, {"predictions"}).at(0).values; };
  for (const bool packed : {false, true}) {
    const std::filesystem::path copy = dir / (packed ? "packed" : "plain");
    std::filesystem::create_directories(copy);
    Session saving(dir / "source" / "model.onnx", {.save_optimised_to = copy / "model.onnx",
                                                   .optimised_weights_name = "weights.bin",
                                                   .save_prepacked_weights = packed});
  }
  // The packed form of the head weight is there beside the weight itself.
  ASSERT_GT(std::filesystem::file_size(dir / "packed" / "weights.bin"),
            std::filesystem::file_size(dir / "plain" / "weights.bin") + (std::uintmax_t{1} << 20));
  // As the model cache loads a copy: the graph from memory, the weights
  // mapped from the folder.
  std::ifstream in(dir / "packed" / "model.onnx", std::ios::binary);
  auto graph = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  for (const bool prepack : {false, true}) {
    SCOPED_TRACE(prepack ? "pre-packed at load" : "weights as they are");
    const korvel::runtime::SessionOptions loading{.prepack_weights = prepack, .optimised = true};
    const auto expected = scores(Session(dir / "plain" / "model.onnx", loading));
    EXPECT_EQ(scores(Session(dir / "packed" / "model.onnx", loading)), expected);
    EXPECT_EQ(scores(Session({*graph, dir / "packed", graph}, loading)), expected);
  }
}

}  // namespace
