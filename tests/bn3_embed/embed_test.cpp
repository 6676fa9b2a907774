// The embeddings file's bytes and the search's ranking, in-process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bn3_embed/embedding_files.hpp"
#include "bn3_embed/npz.hpp"
#include "bn3_embed/search.hpp"
#include "scratch.hpp"

namespace korvel::bn3_embed {
namespace {

// Puts the two bytes together with the low one first, so 00 3c becomes 0x3c00. The casts to
// uint8_t matter where char is signed: the low byte 0x80 of -2.25 would otherwise extend to 0xff80
// and overwrite the high byte.
std::uint16_t half_of(double value) {
  const std::string bytes = half_bytes(value);
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[0]) | (static_cast<std::uint8_t>(bytes[1]) << 8));
}

// The cases cover the edges of the format. 65504 is the largest finite value and 1e6 becomes
// infinity. 6e-5 lies below the smallest normal number, so it is stored as a multiple of 2^-24:
// 1006.6 rounds to 1007, which is 0x03ef. 1e-8 is less than half such a step and becomes zero.
TEST(NpzTest, HalfPrecisionRoundsAsNumpyDoes) {
  // numpy.float16(x).view(numpy.uint16) for each
  const std::vector<std::pair<double, std::uint16_t>> cases = {
      {1.0, 0x3c00}, {3.0, 0x4200},  {0.5, 0x3800},   {1.2, 0x3ccd}, {7.3, 0x474d},  {65504.0, 0x7bff},
      {1e6, 0x7c00}, {1e-8, 0x0000}, {-2.25, 0xc080}, {2.9, 0x41cd}, {6e-5, 0x03ef}, {0.0, 0x0000},
  };
  for (const auto& [value, bits] : cases) EXPECT_EQ(half_of(value), bits) << value;
}

// Gives windows of 0 to 3 s and 2.5 to 5.5 s, which overlap by 0.5 s. The embeddings are eighths,
// exact in binary, so the tests can compare values and text without a tolerance.
model::FileResult two_windows() {
  model::FileResult result;
  result.duration_s = 5.5;
  result.inputs = {"/rec/a.wav"};
  for (int w = 0; w < 2; ++w) {
    model::WindowRecord window;
    window.start_time = 2.5 * w;
    window.end_time = w == 0 ? 3.0 : 5.5;
    for (int i = 0; i < 4; ++i) window.embedding.push_back(static_cast<float>(w * 10 + i) / 8.0f);
    result.windows.push_back(window);
  }
  result.windows[1].embedding[2] = NAN;  // kept as the model gave it
  return result;
}

TEST(NpzTest, EmbeddingsFileReadsBackWithItsSettingsAndWindows) {
  const EmbeddingJobInfo info{.model_path = "/m/model.onnx",
                              .width = 4,
                              .overlap_s = 0.5,
                              .speed = 1.0,
                              .bandpass_fmin = 300,
                              .bandpass_fmax = 9000};
  const model::FileResult owned = two_windows();
  const std::string bytes = npz_content(&owned, "/rec/a.wav", info);
  const auto arrays = read_npz(bytes);
  EXPECT_EQ(arrays.at("embeddings").descr, "<f4");
  // One input, two windows, four values each.
  EXPECT_EQ(arrays.at("embeddings").shape, (std::vector<std::size_t>{1, 2, 4}));
  EXPECT_EQ(arrays.at("embeddings_masked").descr, "|b1");
  EXPECT_EQ(arrays.at("input_durations").descr, "<f2");
  EXPECT_EQ(arrays.at("overlap_duration_s").descr, "<f2");
  EXPECT_EQ(arrays.at("model_fmax").descr, "<u2");
  EXPECT_EQ(arrays.at("model_fmin").descr, "|u1");
  // "/rec/a.wav" has ten characters, and the type is just wide enough for it.
  EXPECT_EQ(arrays.at("inputs").descr, "<U10");
  EXPECT_EQ(arrays.at("unprocessable_inputs").shape, (std::vector<std::size_t>{0}));

  const test::ScratchDir scratch;
  const auto path = scratch.path() / "a.BirdNET.embeddings.npz";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before it is read.
  std::ofstream(path, std::ios::binary) << bytes;
  const EmbeddingsFile file = read_embeddings_file(path);
  EXPECT_EQ(file.input, "/rec/a.wav");
  EXPECT_EQ(file.settings.model_path, "/m/model.onnx");
  EXPECT_EQ(file.settings.width, 4u);
  EXPECT_EQ(file.settings.overlap_s, 0.5);
  EXPECT_EQ(file.settings.bandpass_fmin, 300u);
  EXPECT_EQ(file.settings.bandpass_fmax, 9000u);
  ASSERT_EQ(file.windows(), 2u);
  // Start and end of each window in turn, in one flat list.
  EXPECT_EQ(file.times, (std::vector<double>{0.0, 3.0, 2.5, 5.5}));
  // With a width of 4, index 5 is the second value of the second window: (10 + 1) / 8 = 1.375.
  // Index 6 is the NaN set in two_windows.
  EXPECT_EQ(file.values[5], 1.375f);
  EXPECT_TRUE(std::isnan(file.values[6]));
  // The same result gives the same bytes.
  EXPECT_EQ(npz_content(&owned, "/rec/a.wav", info), bytes);
}

// A null result still gives a well-formed file: the window count is 0 while the width stays 1280.
// The first refused input begins with a real zip signature, so checking those four bytes alone
// wouldn't be enough.
TEST(NpzTest, ARecordingWithoutResultHasNoWindowsAndOthersAreRefused) {
  const EmbeddingJobInfo info{.model_path = "/m", .width = 1280};
  const auto arrays = read_npz(npz_content(nullptr, "/rec/a.wav", info));
  EXPECT_EQ(arrays.at("embeddings").shape, (std::vector<std::size_t>{1, 0, 1280}));
  EXPECT_THROW(read_npz("PK\x03\x04 not really"), NpzError);
  EXPECT_THROW(read_npz(""), NpzError);
}

// The path is quoted because of its comma. A NaN is written as nan and keeps its place, so the
// later values don't shift.
TEST(NpzTest, CsvHasOneRowPerWindowWithTheEmbeddingQuoted) {
  const model::FileResult owned = two_windows();
  const std::string csv = csv_content(&owned, "rec/a,b.wav");
  EXPECT_EQ(csv,
            "file_path,start,end,embedding\n"
            "\"rec/a,b.wav\",0.0,3.0,\"0.0,0.125,0.25,0.375\"\n"
            "\"rec/a,b.wav\",2.5,5.5,\"1.25,1.375,nan,1.625\"\n");
}

// Three matches tie at 0.5 for the two places left under 0.75. b.wav came first but sorts after
// a.wav, so it is the one to go: the order of adding doesn't decide.
TEST(SearchTest, TiesBreakByFileThenStartAndOnlyTheBestAreKept) {
  TopMatches top(3);
  top.add({"b.wav", 3.0, 6.0, 0.5});
  top.add({"a.wav", 6.0, 9.0, 0.5});
  top.add({"a.wav", 0.0, 3.0, 0.5});
  top.add({"c.wav", 0.0, 3.0, 0.25});
  top.add({"c.wav", 3.0, 6.0, 0.75});
  const std::vector<Match> best = top.best_first();
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[0].file, "c.wav");
  EXPECT_EQ(best[1].file, "a.wav");
  EXPECT_EQ(best[1].start, 0.0);
  EXPECT_EQ(best[2].file, "a.wav");
  EXPECT_EQ(best[2].start, 6.0);
}

TEST(SearchTest, CosineOfAWindowWithItselfIsOneAndOfNothingIsNan) {
  const std::vector<float> window = {0.25f, -1.5f, 3.0f};
  const std::vector<float> query = {0.25f, -1.5f, 3.0f};
  // The caller works out the query's norm and passes it in, so it must belong to the same `query`.
  const double norm = std::sqrt(0.0625 + 2.25 + 9.0);
  EXPECT_NEAR(cosine(window, query, norm), 1.0, 1e-12);
  // A window of zeros has no direction, and the answer is NaN, not 0 or an error.
  EXPECT_TRUE(std::isnan(cosine(std::vector<float>{0, 0, 0}, query, norm)));
  EXPECT_TRUE(std::isnan(cosine(std::vector<float>{NAN, 0, 1}, query, norm)));
}

}  // namespace
}  // namespace korvel::bn3_embed
