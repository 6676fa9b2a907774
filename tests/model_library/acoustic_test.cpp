/*
 * Holds the acoustic model's row, time and planning rules to worked cases, then runs whole jobs
 * over small recordings and generated models. The fixture writes the common recordings and a
 * 12-label model once into a folder the whole suite shares; tests add files of their own there, so
 * their names must differ. A job's rows are gathered by input path through the completion
 * callback, and mostly held against a reference run with other settings, another export of the
 * model or another timing of the readers. What goes wrong is followed through the list of
 * unprocessed files, the messages sent to the caller and the log an error names.
 */
#include "model_library/acoustic/model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include "acoustic_test_models.hpp"
#include "descriptor_shortage.hpp"
#include "model_library.hpp"
#include "model_library/acoustic/pipeline.hpp"
#include "model_library/files/labels_text.hpp"
#include "model_library/files/model_files.hpp"
#include "model_library/model_copy/model_cache.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::model::AcousticSettings;
using korvel::model::Error;
using korvel::model::FileResult;
using korvel::model::acoustic::Scored;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// NaN is unequal to itself, so a row that holds it can't be compared with EXPECT_EQ; the tests ask
// std::isnan instead.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- row rules -------------------------------------------------------------

std::vector<std::pair<std::size_t, float>> pairs(const std::vector<Scored>& rows) {
  // Plain pairs let a whole result be compared in one EXPECT_EQ, the order of its rows included.
  std::vector<std::pair<std::size_t, float>> out;
  for (const auto& r : rows) out.emplace_back(r.species, r.confidence);
  return out;
}

// Each case gives one window's scores, where a score's place is its species index, and the rows
// that must come back in order.
TEST(SelectDetections, KeepsScoresAtOrAboveThresholdHighestFirstTiesInLabelOrder) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    double threshold;
    // Empty sets no limit on the number of rows.
    std::optional<int> top_k;
    std::vector<std::pair<std::size_t, float>> expected;
  };
  // The threshold is applied first, the limit after it: in "top_k after threshold" 0.3, 0.8 and
  // 0.6 pass 0.1, and the limit of 2 then drops 0.3. Equal scores must keep the order of their
  // indexes, so the three scores of 1.0 come as species 0, 2, 3; an unstable sort could mix them.
  const std::vector<Case> cases{
      {"order and threshold", {0.05f, 0.9f, 0.1f, 0.5f}, 0.1, {}, {{1, 0.9f}, {3, 0.5f}, {2, 0.1f}}},
      {"ties keep label order", {1.0f, 0.2f, 1.0f, 1.0f}, 0.1, {}, {{0, 1.0f}, {2, 1.0f}, {3, 1.0f}, {1, 0.2f}}},
      {"top_k after threshold", {0.3f, 0.8f, 0.6f, 0.01f}, 0.1, 2, {{1, 0.8f}, {2, 0.6f}}},
      {"top_k larger than kept", {0.3f, 0.01f}, 0.1, 2, {{0, 0.3f}}},
      {"nothing above", {0.01f, 0.02f}, 0.5, {}, {}},
      // 0.3 as float32 lies below 0.3 as double: the comparison must be in float32.
      {"threshold compared in float32", {0.3f, 0.29999998f}, 0.3, {}, {{0, 0.3f}}},
      {"negative threshold keeps all", {0.0f, 0.5f}, -1.0, {}, {{1, 0.5f}, {0, 0.0f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs(korvel::model::acoustic::select_detections(c.scores, c.threshold, c.top_k)), c.expected) << c.name;
  }
}

// A comparison with NaN is false, so a plain "score >= threshold" would drop it and a plain "a >
// b" would give a sort no valid order. Here 0.7 (species 2) and 0.4 (species 1) come first and the
// NaN of species 0 last.
TEST(SelectDetections, KeepsNanScoresAfterTheNumbers) {
  const std::vector<float> scores{kNaN, 0.4f, 0.7f};
  auto rows = korvel::model::acoustic::select_detections(scores, 0.1, {});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].species, 2u);
  EXPECT_EQ(rows[1].species, 1u);
  EXPECT_TRUE(std::isnan(rows[2].confidence));
}

TEST(NonFiniteScores, NameWhatIsNotANumberAndTheFirstSpecies) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::string> labels{"A_a", "B_b", "C_c", "D_d"};
  // No value means that all scores are finite, which the smallest denormal is too. The species
  // named is the first of either kind: in the last case it is A_a, whose score is infinite,
  // although the text counts NaN before infinity. Negative infinity counts as infinity.
  const std::vector<std::pair<std::vector<float>, std::optional<std::string>>> cases = {
      {{0.1f, 0.0f, 1.0f, std::numeric_limits<float>::denorm_min()}, std::nullopt},
      {{0.1f, kNaN, 0.2f, kNaN}, "NaN for 2 of 4 species, the first B_b"},
      {{0.1f, 0.2f, 0.3f, -kInf}, "infinity for 1 of 4 species, the first D_d"},
      {{kInf, kNaN, 0.3f, 0.4f}, "NaN for 1 and infinity for 1 of 4 species, the first A_a"},
  };
  for (const auto& [scores, expected] : cases) {
    EXPECT_EQ(korvel::model::acoustic::non_finite_scores(scores, labels), expected);
  }
}

// A window starts at index * (3 - overlap) * speed seconds of the recording and spans 3 * speed
// seconds, cut at the recording's end.
TEST(WindowTimes, FollowHopSpeedAndRecordingEndInFloat32) {
  struct Case {
    std::size_t index;
    double duration, overlap, speed;
    double start, end;
  };
  // Index 1 at speed 0.5 starts at 1 * 3 * 0.5 = 1.5 s and would end at 3.0 s; the recording ends
  // at 1.7 s, so the window does too. With 1.5 s of overlap, index 2 starts at 2 * 1.5 = 3.0 s and
  // ends at 6.0 s.
  const std::vector<Case> cases{
      {0, 10.0, 0, 1, 0.0, 3.0},
      {3, 10.0, 0, 1, 9.0, 10.0},                 // last window cut at the end
      {2, 10.0, 1.5, 1, 3.0, 6.0},                // hop 1.5 s
      {1, 20.0, 0, 2, 6.0, 12.0},                 // faster: one window spans 6 s of the recording
      {1, 1.7, 0, 0.5, 1.5, 1.7000000476837158},  // slower, and the end is a float32
      {1, 10.0, 1.55, 1, 1.4500000476837158, 4.449999809265137},
  };
  for (const auto& c : cases) {
    auto t = korvel::model::acoustic::window_times(c.index, c.duration, c.overlap, c.speed);
    // Compared exactly: the expected numbers are float32 values written out as doubles. A time
    // reckoned and kept in double would give 1.45 where 1.4500000476837158 is wanted, and a
    // tolerance would hide that.
    EXPECT_EQ(t.start_time, c.start) << "index " << c.index << " overlap " << c.overlap << " speed " << c.speed;
    EXPECT_EQ(t.end_time, c.end) << "index " << c.index << " overlap " << c.overlap << " speed " << c.speed;
  }
}

TEST(PlanRun, OneWorkerPerCoreWhateverTheSettingAndBuffersWithinTheBudget) {
  using korvel::model::acoustic::RunPlan;
  using korvel::model::acoustic::WINDOW_BYTES;
  // Adding one to this int overflows, so plan_run must limit or widen the two settings before it
  // reckons with them.
  constexpr int kHuge = std::numeric_limits<int>::max();
  constexpr std::size_t MIB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    int workers, batch;
    std::size_t recordings;
    int cores;
    std::size_t budget;
    // The `workers` expected here follow the cores and the budget, not the `workers` asked for
    // above: "fewer workers asked than cores" asks for 4 and gets 15.
    RunPlan expected;  // workers, readers, batch windows, queued batches
  };
  // 64 MiB hold 174 windows; a batch may take a quarter of them (43).
  const std::vector<Case> cases{
      {"defaults", 1, 1, 10, 2, 64 * MIB, {2, 2, 1, 16}},
      {"one recording, one reader", 2, 1, 1, 8, 64 * MIB, {8, 1, 1, 16}},
      {"no recordings", 1, 1, 0, 4, 64 * MIB, {4, 1, 1, 16}},
      {"workers beyond the cores", kHuge, 1, 2, 4, 64 * MIB, {4, 2, 1, 16}},
      {"fewer workers asked than cores", 4, 1, 30, 15, 64 * MIB, {15, 15, 1, 16}},
      {"batch within the budget", 1, 16, 1, 2, 64 * MIB, {2, 1, 16, 2}},
      {"batches for fewer workers than cores", 1, 16, 50, 15, 64 * MIB, {4, 2, 16, 4}},
      {"batch of the whole job", 1, kHuge, 1, 2, 64 * MIB, {1, 1, 43, 1}},
      {"both huge", kHuge, kHuge, 3, 1, 64 * MIB, {1, 1, 43, 1}},
      {"budget below one window", 1, 8, 1, 2, 1000, {1, 1, 1, 1}},
      {"no cores reported", 3, 1, 3, 0, 64 * MIB, {1, 1, 1, 16}},
  };
  for (const auto& c : cases) {
    AcousticSettings s;
    s.n_workers = c.workers;
    s.batch_size = c.batch;
    const RunPlan plan = korvel::model::acoustic::plan_run(s, c.recordings, c.cores, c.budget);
    EXPECT_EQ(plan.workers, c.expected.workers) << c.name;
    EXPECT_EQ(plan.readers, c.expected.readers) << c.name;
    EXPECT_EQ(plan.batch_windows, c.expected.batch_windows) << c.name;
    EXPECT_EQ(plan.queued_batches, c.expected.queued_batches) << c.name;
    // Memory is counted as one batch for each reader, each worker and each place in the queue. In
    // "batches for fewer workers than cores" that is 2 + 4 + 4 = 10 batches of 16 windows, 160 of
    // the 174 that fit; more workers would need more batches than the budget has room for.
    const std::size_t buffers = static_cast<std::size_t>(plan.readers + plan.workers) + plan.queued_batches;
    // One window is the smallest batch there is, and a job must run even where the budget is
    // smaller, as with the 1000 bytes of "budget below one window". The bound is therefore checked
    // for larger batches.
    if (plan.batch_windows > 1) {
      EXPECT_LE(plan.batch_windows * WINDOW_BYTES * buffers, c.budget) << c.name;
    }
  }
}

// ---- the model over recordings ----------------------------------------------

// 16-bit PCM WAV, mono or with the channels interleaved.
void write_wav(const fs::path& path, const std::vector<float>& samples, int rate, int channels = 1) {
  std::ofstream out(path, std::ios::binary);
  // Numbers are written as they lie in memory. WAV fields are little-endian, so the files come out
  // right on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // `samples` holds the samples of all channels, so 2 bytes for each is the whole data size, for
  // stereo too.
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk with its
  // header, 8 of the data chunk's header, which make 36, and then the samples.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4. Both must agree
  // with the rate and the channels written before them.
  u32(static_cast<std::uint32_t>(rate * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(bytes);
  // Nothing is clamped, so samples must lie within -1 to 1; scaling by 32767 keeps 1.0 inside 16
  // bits. The step through int16_t keeps a negative sample's bits: -0.5 rounds to -16384 and is
  // stored as 0xC000.
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
}

// A chirp with a little noise; `silent_from`..`silent_to` seconds set to zero.
std::vector<float> chirp(double seconds, int rate, double silent_from = -1, double silent_to = -1) {
  std::vector<float> v(static_cast<std::size_t>(seconds * rate));
  // A fixed start makes the noise, and with it the recording, the same at each call and in each
  // run of the tests.
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The unsigned product wraps modulo 2^32, which is well defined and is what this kind of
    // generator relies on. The noise also advances through a silent stretch, so the samples after
    // it are those of the same chirp without silence.
    noise = noise * 1664525u + 1013904223u;
    // The upper 24 bits give a fraction from 0 to 1, moved and scaled to within 0.025 of zero.
    // With the sine's 0.4 no sample goes beyond 0.425, well below the 0.95 and 0.98 that tests
    // write in to set off a marked model.
    const double n = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.05;
    // The defaults of -1 for both ends make an empty range, hence no silence. The phase grows with
    // the square of t, so the pitch rises by 500 Hz a second, from 400 Hz at the start to 5400 Hz
    // at 10 s.
    v[i] = (t >= silent_from && t < silent_to) ? 0.0f
                                               : static_cast<float>(0.4 * std::sin(2 * M_PI * (400 + 250 * t) * t) + n);
  }
  return v;
}

// Tests of whole jobs share this folder, its recordings and the generated model, but not a loaded
// model: each load() reads the files anew, so sessions, notes and failures of one test don't reach
// the next.
class AcousticModelTest : public ::testing::Test {
 protected:
  // Expected texts and counts rest on this number: "4 of 12 species" are species 0, 3, 6 and 9,
  // and kLabels + 1 is the first top_k to be refused.
  static constexpr int kLabels = 12;

  static void SetUpTestSuite() {
    scratch_ = std::make_unique<korvel::test::ScratchDir>("korvel-acoustic-test");
    dir_ = scratch_->path();
    korvel::test::make_acoustic_model(dir_ / "model", kLabels);
    write_wav(dir_ / "long.wav", chirp(10.5, 22050, 3.0, 6.2), 22050);  // window 1 is digital silence
    // The model takes 96000 samples for 3 s, which is 32000 Hz. This recording has that rate
    // already; long.wav lies below it and stereo.wav above, so both directions of rate conversion
    // are run.
    write_wav(dir_ / "short.wav", chirp(2.0, 32000), 32000);
    auto stereo = chirp(4.0, 48000);
    std::vector<float> interleaved;
    for (float s : stereo) {
      interleaved.push_back(s);
      // The second channel is the first one inverted at half its level. The channels differ, and
      // their mean is a quarter of the first rather than zero, so mixing them doesn't leave
      // silence.
      interleaved.push_back(-0.5f * s);
    }
    write_wav(dir_ / "stereo.wav", interleaved, 48000, 2);
    // This file exists and holds no bytes, a case apart from missing.wav, which is never written.
    std::ofstream(dir_ / "empty.wav").flush();
    std::ofstream(dir_ / "corrupt.wav") << "RIFF\x10\0\0\0WAVEjunk-that-is-no-chunk";
    auto truncated = dir_ / "truncated.flac";
    std::ofstream(truncated) << "fLaC\0\0\0\x22";
  }
  // Let go after the suite's last test rather than with the process's other statics at exit.
  static void TearDownTestSuite() { scratch_.reset(); }

  static std::unique_ptr<korvel::model::AcousticModel> load() {
    return korvel::model::load_acoustic_files({dir_ / "model" / "model.onnx", dir_ / "model" / "labels.txt"});
  }
  // A string, as predict() takes its inputs and names them in its results; the same call therefore
  // serves as the key to look up an input's rows.
  static std::string path(const char* name) { return (dir_ / name).string(); }

  static inline std::unique_ptr<korvel::test::ScratchDir> scratch_;
  static inline fs::path dir_;
};

// Runs one job and returns each finished recording's rows under the path it was given by. A
// recording that couldn't be read has no entry; it is in `unprocessed`, where the caller asks for
// that. Each recording may be given under one name only, since a result that lists several inputs
// fails the test.
std::map<std::string, std::vector<korvel::model::Detection>> collect(korvel::model::AcousticModel& model,
                                                                     const std::vector<std::string>& inputs,
                                                                     const AcousticSettings& settings,
                                                                     std::vector<std::string>* unprocessed = nullptr) {
  std::map<std::string, std::vector<korvel::model::Detection>> by_input;
  // The map needs no lock: predict() makes these calls one at a time on the calling thread, which
  // UnreadableRecordingsAreReportedAndTheRestFinish checks. The rows are stored by value, as they
  // are used long after the call.
  auto result = model.predict(inputs, settings, [&](const FileResult& r) {
    EXPECT_EQ(r.inputs.size(), 1u);
    EXPECT_FALSE(by_input.contains(r.inputs.at(0))) << "second call for " << r.inputs.at(0);
    by_input[r.inputs.at(0)] = r.to_dataframe().rows;
  });
  if (unprocessed) *unprocessed = result.get_unprocessed_files().value();
  return by_input;
}

TEST_F(AcousticModelTest, LoadsLabelsAndRefusesModelsThatDoNotFit) {
  auto model = load();
  ASSERT_EQ(model->species_list().size(), static_cast<std::size_t>(kLabels));
  EXPECT_EQ(model->species_list()[3], "Genus species3_Common name 3");
  EXPECT_EQ(model->model_path(), dir_ / "model" / "model.onnx");

  // Nothing as wide as the labels: every output is named with its shape, and
  // the label count. A free width is shown as the model gives it.
  korvel::test::make_acoustic_model(dir_ / "embeddings_only", 4, "--outputs embeddings:output_0");
  korvel::test::make_acoustic_model(dir_ / "free", kLabels, "--free-widths");
  // Three labels fit neither the 12 scores nor the 32 embedding values of the models they are
  // paired with below.
  std::ofstream(dir_ / "three_labels.txt") << "A a_A\nB b_B\nC c_C\n";
  struct Case {
    fs::path model, labels;
    // Pieces of text, each of which the error must contain; the paths around them differ from run
    // to run.
    std::vector<const char*> message;
  };
  const std::vector<Case> cases{
      {dir_ / "embeddings_only/model.onnx",
       dir_ / "embeddings_only/labels.txt",
       {"no float32 output [batch, 4] for the 4 labels of", "(outputs: output_0 [batch, 32])"}},
      {dir_ / "model/model.onnx",
       dir_ / "three_labels.txt",
       {"for the 3 labels of", "three_labels.txt", "(outputs: predictions [batch, 12], embeddings [batch, 32])"}},
      {dir_ / "free/model.onnx",
       dir_ / "three_labels.txt",
       {"for the 3 labels of", "(outputs: predictions [batch, 12], embeddings [batch, 32])"}},
      {dir_ / "missing.onnx", dir_ / "model/labels.txt", {"missing.onnx"}},
  };
  for (const auto& c : cases) {
    try {
      korvel::model::load_acoustic_files({c.model, c.labels});
      // Reached when nothing was thrown, which would leave a model in use whose scores don't match
      // its labels.
      ADD_FAILURE() << "loaded " << c.model;
    } catch (const Error& e) {
      for (const char* part : c.message) EXPECT_THAT(e.what(), HasSubstr(part)) << c.model;
    }
  }
}

// Exports of the model differ in the names and order of their outputs. The
// scores are the output as wide as the labels; among several, the one named
// "predictions", else the first. Each model here has the reference model's
// weights; its detections must be those of the reference whose only output is
// the expected one, to the bit.
TEST_F(AcousticModelTest, TakesTheOutputAsWideAsTheLabelsAsScoresWhateverItsNameOrPlace) {
  using Row = std::tuple<std::string, double, double, std::string, double>;
  // Two recordings at default settings, flattened into one list. The map is sorted by input, so
  // lists from different models line up and can be compared as they are.
  auto rows_of = [](const fs::path& dir) {
    auto model = korvel::model::load_acoustic_files({dir / "model.onnx", dir / "labels.txt"});
    std::vector<Row> rows;
    for (const auto& [input, detections] : collect(*model, {path("short.wav"), path("stereo.wav")}, {})) {
      for (const auto& d : detections) rows.emplace_back(input, d.start_time, d.end_time, d.species_name, d.confidence);
    }
    return rows;
  };
  korvel::test::make_acoustic_model(dir_ / "logits_reference", kLabels, "--outputs logits:predictions");
  const std::map<std::string, std::vector<Row>> reference{
      {"scores", rows_of(dir_ / "model")},
      {"logits", rows_of(dir_ / "logits_reference")},
  };
  // Without these two checks the cases could pass for nothing: empty lists are equal whatever
  // output was read, and references that agreed couldn't tell the scores from the logits.
  ASSERT_FALSE(reference.at("scores").empty());
  ASSERT_NE(reference.at("scores"), reference.at("logits"));

  struct Case {
    const char* name;
    const char* outputs;
    // The key in `reference` of the rows this model must give.
    std::string expected;
    bool free_widths = false;
  };
  // Each pair is an output's content and the name it is given, in the model's order. In the last
  // case output_0 is 32 wide and drops out; output_1 and output_2 are both 12 wide and neither is
  // called "predictions", so output_1 is taken, which holds the scores. In the case before it the
  // logits come first and are taken instead.
  const std::vector<Case> cases{
      {"renamed, in birdnet's order", "predictions:output_0,embeddings:output_1", "scores"},
      {"embeddings first", "embeddings:embeddings,predictions:predictions", "scores"},
      {"embeddings first, renamed", "embeddings:output_0,predictions:output_1", "scores"},
      {"another name", "embeddings:features,predictions:logits", "scores"},
      {"one output only", "predictions:output_0", "scores"},
      {"widths known only when run", "embeddings:output_0,predictions:output_1", "scores", true},
      {"two as wide: the name decides over the order", "logits:output_0,predictions:predictions", "scores"},
      {"two as wide, neither named: output 0", "logits:output_0,predictions:output_1", "logits"},
      {"two as wide, neither named: the first of them", "embeddings:output_0,predictions:output_1,logits:output_2",
       "scores"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index makes the folder, since the case names hold commas and colons and are there for
    // the reader of a failure.
    const fs::path dir = dir_ / ("outputs_" + std::to_string(i));
    korvel::test::make_acoustic_model(dir, kLabels,
                                      std::string("--outputs ") + c.outputs + (c.free_widths ? " --free-widths" : ""));
    // A model refused at load is noted with its case's name, and the cases after it still run.
    try {
      EXPECT_EQ(rows_of(dir), reference.at(c.expected)) << c.name;
    } catch (const Error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// birdnet scores every window, digital silence included: a window of zeros
// gets the model's own rows, as every other window does.
TEST_F(AcousticModelTest, ScoresEveryWindowDigitalSilenceIncluded) {
  // Four seconds of zeros give two windows, at 0 and 3 s.
  write_wav(dir_ / "silent.wav", std::vector<float>(32000 * 4, 0.0f), 32000);
  auto model = load();
  auto results = collect(*model, {path("long.wav"), path("silent.wav")}, AcousticSettings{});
  const auto& rows = results.at(path("long.wav"));
  std::map<double, std::vector<const korvel::model::Detection*>> by_start;
  // The pointers refer to rows inside `results`, which must stay as it is until the end of the
  // test.
  for (const auto& r : rows) by_start[r.start_time].push_back(&r);
  // 10.5 s: windows at 0, 3, 6 and a padded one at 9 that ends at 10.5.
  ASSERT_THAT(by_start, ::testing::SizeIs(4));
  EXPECT_EQ(by_start.at(3.0).front()->end_time, 6.0);
  EXPECT_EQ(by_start.at(9.0).front()->end_time, 10.5);
  for (const auto& [start, w] : by_start) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      // 0.1 is the default threshold, which these settings leave alone.
      EXPECT_GE(w[i]->confidence, 0.1f) << "window " << start;
      if (i) {
        EXPECT_GE(w[i - 1]->confidence, w[i]->confidence) << "window " << start;
      }
    }
  }
  // The silent stretch scores as a recording of zeros does.
  const auto& zeros = results.at(path("silent.wav"));
  std::vector<std::pair<std::string, double>> in_long, in_zeros;
  for (const auto* r : by_start.at(3.0)) in_long.emplace_back(r->species_name, r->confidence);
  for (const auto& r : zeros) {
    // One window is enough, and this one is filled by the recording itself rather than by padding.
    if (r.start_time == 0.0) in_zeros.emplace_back(r.species_name, r.confidence);
  }
  // Two empty lists would be equal too, and would say nothing of silence being scored.
  EXPECT_FALSE(in_zeros.empty());
  EXPECT_EQ(in_long, in_zeros);
  // Rows come in window order.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LE(rows[i - 1].start_time, rows[i].start_time);
}

// Collects the lines a model sends its caller. The sink keeps this object's address, so a Notes
// must not be moved and must outlive the model it was given to; the tests declare it before the
// model for that reason.
struct Notes {
  std::vector<std::string> lines;
  korvel::model::MessageSink sink() {
    // The view is copied into a string, because its text need not last beyond the call.
    return [this](korvel::model::MessageKind, std::string_view line) { lines.emplace_back(line); };
  }
};

std::unique_ptr<korvel::model::AcousticModel> load_with_notes(const fs::path& dir, Notes& notes) {
  return korvel::model::load_acoustic_files({dir / "model.onnx", dir / "labels.txt"}, {}, notes.sink());
}

// A model's NaN or infinity once failed the whole job, then left the whole
// window unscored. A window keeps its finite scores, and its species the model
// gave NaN or infinity for become rows of that confidence, as birdnet 1.3
// gives them; the caller hears of it once per recording.
TEST_F(AcousticModelTest, AWindowWithSomeNonFiniteScoresKeepsItsFiniteOnes) {
  AcousticSettings settings;
  settings.batch_size = 2;
  const std::vector<std::string> inputs{path("long.wav"), path("short.wav")};
  // The model made here lives to the end of the statement; collect() has returned its own copy of
  // the rows by then. The same batch size as below keeps each window at the same place in its
  // batch, so scores can be compared exactly.
  const auto plain = collect(*load(), inputs, settings);
  for (const std::string kind : {"nan", "inf"}) {
    SCOPED_TRACE(kind);
    const fs::path dir = dir_ / ("non_finite_" + kind);
    korvel::test::make_acoustic_model(dir, kLabels, "--non-finite " + kind);
    Notes notes;
    auto model = load_with_notes(dir, notes);
    std::vector<std::string> unprocessed;
    const auto got = collect(*model, inputs, settings, &unprocessed);
    EXPECT_THAT(unprocessed, ::testing::IsEmpty());
    for (const auto& input : inputs) {
      // Every third species is poisoned; the others score as in the plain model.
      std::map<double, std::vector<std::pair<std::string, double>>> finite, expected, poisoned;
      // Rows are split by confidence and grouped by window, each group in the order of the table.
      for (const auto& row : got.at(input)) {
        (std::isfinite(row.confidence) ? finite : poisoned)[row.start_time].emplace_back(row.species_name,
                                                                                         row.confidence);
      }
      for (const auto& row : plain.at(input)) {
        // The number is read from the end of the name: "Genus species3_Common name 3" gives 3,
        // which is divisible by 3 and so is one of the poisoned species.
        const int species = std::stoi(row.species_name.substr(row.species_name.rfind(' ') + 1));
        if (species % 3 != 0) expected[row.start_time].emplace_back(row.species_name, row.confidence);
      }
      // Exact equality, order included: the poisoned species must neither push out a finite row
      // nor change its score.
      EXPECT_EQ(finite, expected) << input;
      ASSERT_FALSE(poisoned.empty()) << input;
      for (const auto& [start, rows] : poisoned) {
        // Species 0, 3, 6 and 9, in each window.
        ASSERT_EQ(rows.size(), 4u) << input << " at " << start;
        for (const auto& [species, confidence] : rows) {
          // A row in this group isn't finite, so in the "inf" round one that isn't NaN is
          // infinite.
          EXPECT_EQ(std::isnan(confidence), kind == "nan") << species;
        }
      }
    }
    // Each window is poisoned, but the note names the first, at 0.0 s, and the others add no note.
    const std::string what = std::string(kind == "nan" ? "NaN" : "infinity") +
                             " for 4 of 12 species, the first Genus species0_Common name 0, in the window at 0.0 s; "
                             "its other species are scored";
    EXPECT_THAT(notes.lines,
                ::testing::UnorderedElementsAre("Note: " + path("long.wav") + ": the acoustic model gave " + what,
                                                "Note: " + path("short.wav") + ": the acoustic model gave " + what));
  }
}

// A window for which the model gives no finite score at all is a window not
// scored: one row with a NaN confidence and no species, a note where the
// window holds sound, and the job goes on.
TEST_F(AcousticModelTest, AWindowWithoutAnyFiniteScoreIsNotScoredAndTheJobGoesOn) {
  std::vector<float> loud_middle = chirp(9.0, 32000);
  // Samples 96000 to 191999 are the seconds from 3 to 6 at 32000 Hz, exactly the second of three
  // windows. The recording has the model's rate, so no conversion spreads the loud samples into
  // the windows beside it.
  for (std::size_t i = 32000 * 3; i < 32000 * 6; ++i) loud_middle[i] = (i % 2 == 0) ? 0.95f : -0.95f;
  write_wav(dir_ / "loud_middle.wav", loud_middle, 32000);
  const fs::path dir = dir_ / "marked_nan";
  korvel::test::make_acoustic_model(dir, kLabels, "--marker nan");
  Notes notes;
  auto model = load_with_notes(dir, notes);
  AcousticSettings settings;
  settings.batch_size = 2;
  std::vector<std::string> unprocessed;
  const auto got = collect(*model, {path("loud_middle.wav"), path("short.wav")}, settings, &unprocessed);
  EXPECT_THAT(unprocessed, ::testing::IsEmpty());
  std::map<double, std::size_t> rows_at, nan_rows_at;
  for (const auto& row : got.at(path("loud_middle.wav"))) {
    ++rows_at[row.start_time];
    if (std::isnan(row.confidence)) {
      ++nan_rows_at[row.start_time];
      EXPECT_EQ(row.species_name, "");
    }
  }
  // One NaN row at 3.0 s and none elsewhere; the next check adds that the window has no other row
  // beside it.
  EXPECT_EQ(nan_rows_at, (std::map<double, std::size_t>{{3.0, 1}}));
  EXPECT_EQ(rows_at.at(3.0), 1u);
  // The windows on both sides keep their rows, although batches of 2 can put one of them in a run
  // with the marked window.
  EXPECT_TRUE(rows_at.contains(0.0) && rows_at.contains(6.0));
  EXPECT_FALSE(got.at(path("short.wav")).empty());
  EXPECT_THAT(notes.lines,
              ElementsAre("Note: " + path("loud_middle.wav") +
                          ": the acoustic model gave no finite scores for the window at 3.0 s, which is not digital "
                          "silence (NaN for 12 of 12 species, the first Genus species0_Common name 0); such windows "
                          "are reported as not scored"));
}

// A window that fails the model fails its whole batch. Only the recording at
// fault is left unprocessed, and told of; the others are scored as without it.
TEST_F(AcousticModelTest, AModelFailureOnOneRecordingIsThatRecordingsAlone) {
  auto loud = chirp(5.0, 32000);
  // Sample 40000 at 32000 Hz is 1.25 s. There is no overlap, so one of the recording's two windows
  // holds it, and that one must cost the recording all its rows.
  loud[40000] = 0.98f;  // in the window at 0 s
  write_wav(dir_ / "loud.wav", loud, 32000);
  const fs::path dir = dir_ / "marker_fail";
  korvel::test::make_acoustic_model(dir, kLabels, "--marker fail");
  Notes notes;
  auto model = load_with_notes(dir, notes);
  // The job has 1 + 2 + 2 + 4 = 9 windows. At batch size 1 the bad window is alone in its run; at
  // 16 it can take all the others down with it, so they have to be scored again without it.
  for (auto [workers, batch] : {std::pair{1, 1}, {2, 4}, {1, 16}}) {
    SCOPED_TRACE(testing::Message() << "workers " << workers << " batch " << batch);
    AcousticSettings s;
    s.n_workers = workers;
    s.batch_size = batch;
    // One model and one Notes serve all three rounds; without this the count below would include
    // the notes of earlier rounds.
    notes.lines.clear();
    std::vector<std::string> unprocessed;
    const auto got =
        collect(*model, {path("short.wav"), path("loud.wav"), path("stereo.wav"), path("long.wav")}, s, &unprocessed);
    EXPECT_THAT(unprocessed, ElementsAre(path("loud.wav")));
    EXPECT_FALSE(got.contains(path("loud.wav")));
    ASSERT_THAT(notes.lines, ::testing::SizeIs(1));
    EXPECT_THAT(notes.lines[0], ::testing::StartsWith("Note: the acoustic model failed on " + path("loud.wav") +
                                                      ", left unprocessed: "));
    const auto alone = collect(*model, {path("short.wav"), path("stereo.wav"), path("long.wav")}, s);
    ASSERT_EQ(got.size(), alone.size());
    for (const auto& [input, rows] : alone) {
      const auto& other = got.at(input);
      ASSERT_EQ(other.size(), rows.size()) << input;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(other[i].species_name, rows[i].species_name);
        // Without loud.wav the windows fall into other batches, and ONNX Runtime's rounding
        // depends on a window's place there, so equal bits can't be asked for.
        EXPECT_NEAR(other[i].confidence, rows[i].confidence, 1e-5);
      }
    }
  }
}

// Which windows shared a batch once depended on which reader finished first,
// and ONNX Runtime rounds a window's scores by its place in a batch: the same
// job gave other bytes from run to run. Readers held back at random must give
// the bytes of a single reader, which takes the windows in order.
TEST_F(AcousticModelTest, BatchesHoldTheSameWindowsWhateverTheReadersTiming) {
  namespace acoustic = korvel::model::acoustic;
  write_wav(dir_ / "mid.wav", chirp(7.3, 44100, 2.0, 5.5), 44100);
  write_wav(dir_ / "tiny.wav", chirp(1.0, 16000), 16000);
  // Taken in order these give 4 + 1 + 1 + 3 + 2 = 11 windows. Batches of 4 then cross from one
  // recording to the next: the second holds tiny.wav, short.wav and the first two windows of
  // mid.wav. The unreadable recording adds none.
  std::vector<std::string> inputs{path("long.wav"), path("tiny.wav"),   path("short.wav"),
                                  path("mid.wav"),  path("stereo.wav"), path("corrupt.wav")};
  const fs::path dir = dir_ / "model";
  const auto labels = korvel::model::read_labels(dir / "labels.txt");
  // `opened` owns the session that the model below runs on, so it has to stay in scope for all the
  // runs.
  auto opened = acoustic::open_session(dir / "model.onnx", {}, acoustic::session_setting(false));
  const auto ports = acoustic::find_ports(*opened.session, labels.size(), dir / "labels.txt", "model");
  const acoustic::RunModel model{*opened.session, ports.input_name, ports.scores_name, labels};
  AcousticSettings settings;
  settings.batch_size = 4;
  settings.default_confidence_threshold = 0.0;  // every score a row

  auto run = [&](int readers, unsigned seed) {
    // Several readers call the hook at once, and a std::mt19937 changes its state at each draw.
    std::mutex random_mutex;
    std::mt19937 random(seed);
    acoustic::PipelineHooks hooks{[&](std::size_t, std::size_t) {
      std::uniform_int_distribution<int> delay_ms(0, 6);
      int ms;
      {
        std::lock_guard lock(random_mutex);
        ms = delay_ms(random);
      }
      // The sleep comes after the lock is given back. Held through it, the lock would make the
      // readers wait in line, and they would no longer overtake one another.
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }};
    korvel::model::RunLog log("korvel_acoustic_test");
    std::map<std::string, std::vector<korvel::model::Detection>> got;
    // Two workers, batches of 4 windows and two queued batches in each run; the number of readers
    // is what varies. The pipeline is called directly because predict() takes no plan.
    const acoustic::RunPlan plan{2, readers, 4, 2};
    const auto result = acoustic::run_pipeline(
        model, inputs, settings, plan, log, [&](const FileResult& r) { got[r.inputs.at(0)] = r.table.rows; }, {},
        hooks);
    EXPECT_THAT(result.unprocessed_files.value(), ElementsAre(path("corrupt.wav")));
    return got;
  };
  const auto in_order = run(1, 0);
  ASSERT_EQ(in_order.size(), 5u);
  // A seed fixes the delays drawn, not which reader draws each, so a round isn't repeated exactly;
  // several seeds give the order more chances to change.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const auto got = run(3, seed);
    ASSERT_EQ(got.size(), in_order.size());
    for (const auto& [input, rows] : in_order) {
      const auto& other = got.at(input);
      ASSERT_EQ(other.size(), rows.size()) << input;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(other[i].species_name, rows[i].species_name);
        // Bits rather than values: == would take 0.0 and -0.0 for the same and a NaN for different
        // from itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(other[i].confidence), std::bit_cast<std::uint64_t>(rows[i].confidence))
            << input << " row " << i << " seed " << seed;
      }
    }
  }
}

// Under an open-file limit, a reader that found no descriptor reported a good
// recording as unreadable. A shortage is the process's: the reader waits for
// descriptors that others free, and every recording is analysed.
TEST_F(AcousticModelTest, ARecordingOpenedWhileDescriptorsRunOutWaitsAndIsRead) {
  auto model = load();
  AcousticSettings s;
  s.n_workers = 2;
  const std::vector<std::string> inputs{path("short.wav"), path("stereo.wav"), path("long.wav")};
  // The model is loaded and the reference made before the shortage starts, so what meets it is the
  // job below and not the loading.
  const auto reference = collect(*model, inputs, s);

  // Another part of the process frees its descriptors a little later.
  korvel::test::DescriptorShortage shortage;
  // EMFILE is the limit of this process, ENFILE that of the whole system. Were the shortage not
  // there, the job would succeed without having waited for anything.
  ASSERT_EQ(shortage.why(), EMFILE);
  std::vector<std::string> unprocessed;
  const auto got = collect(*model, inputs, s, &unprocessed);
  shortage.end();
  EXPECT_THAT(unprocessed, ::testing::IsEmpty());
  EXPECT_EQ(got.size(), reference.size());
}

// A model whose input is [1, 96000] takes one window per run: any batch_size
// gives the bytes of batch_size 1, with a note the first time.
TEST_F(AcousticModelTest, AFixedBatchOfOneRunsOneWindowAtATime) {
  const fs::path dir = dir_ / "fixed_batch";
  korvel::test::make_acoustic_model(dir, kLabels, "--fixed-batch-one");
  Notes notes;
  auto model = load_with_notes(dir, notes);
  const std::vector<std::string> inputs{path("long.wav"), path("short.wav"), path("stereo.wav")};
  const auto one = collect(*model, inputs, AcousticSettings{});
  // The default batch size is 1, which this model can do, so there is nothing to tell yet.
  EXPECT_THAT(notes.lines, ::testing::IsEmpty());
  for (int batch : {4, 16}) {
    AcousticSettings s;
    s.batch_size = batch;
    s.n_workers = 2;
    const auto got = collect(*model, inputs, s);
    for (const auto& [input, rows] : one) {
      const auto& other = got.at(input);
      ASSERT_EQ(other.size(), rows.size()) << input;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(other[i].species_name, rows[i].species_name);
        // Exact, unlike the comparisons with a tolerance elsewhere: each window runs alone at any
        // setting, so its place in a batch can't change the rounding.
        EXPECT_EQ(other[i].confidence, rows[i].confidence) << input << " batch " << batch;
      }
    }
  }
  // The note is from the job at 4; the one at 16 used the same model and must not repeat it.
  EXPECT_THAT(notes.lines, ElementsAre("Note: the acoustic model takes one window at a time (its input is [1, "
                                       "96000]); batch_size 4 runs as 1"));
}

// This process's run logs in the temporary folder.
std::set<fs::path> run_logs() {
  // The process id keeps out the logs of other test processes that use the same temporary folder
  // at the same time.
  const std::string prefix = "korvel_acoustic_" + std::to_string(::getpid()) + "_";
  std::set<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with(prefix)) found.insert(entry.path());
  }
  return found;
}

// A run whose only trouble was an optimised copy that could not be made left
// its log in the temporary folder, one file per run, and nobody heard of the
// copy. The caller hears it once; the log goes with a run that succeeds.
TEST_F(AcousticModelTest, AnUnusableCopyIsToldToTheCallerOnceAndASuccessfulRunLeavesNoLog) {
  // No entry can be made below a path that is an ordinary file, whatever rights the tests run
  // with.
  const fs::path cache = dir_ / "cache_that_is_a_file";
  std::ofstream(cache) << "not a folder";
  std::vector<std::pair<korvel::model::MessageKind, std::string>> messages;
  // Compared as a set at the end, because logs of earlier tests in this process may still lie
  // there.
  const auto before = run_logs();
  auto model = korvel::model::load_acoustic_files(
      {dir_ / "model" / "model.onnx", dir_ / "model" / "labels.txt"}, cache,
      [&](korvel::model::MessageKind kind, std::string_view line) { messages.emplace_back(kind, line); });
  // The message is there as soon as the load returns, before any run.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, korvel::model::MessageKind::note);
  EXPECT_THAT(messages[0].second, ::testing::StartsWith("Note: the optimised copy of " +
                                                        (dir_ / "model" / "model.onnx").string() + " was not used ("));
  EXPECT_THAT(messages[0].second, ::testing::EndsWith("), so the model was loaded as it is"));

  // Each run logs the note and the recording it can't read, and succeeds;
  // two workers may need a session of their own, which meets the same copy.
  for (const int workers : {1, 2}) {
    AcousticSettings s;
    s.n_workers = workers;
    std::vector<std::string> unprocessed;
    EXPECT_EQ(collect(*model, {path("short.wav"), path("corrupt.wav")}, s, &unprocessed).size(), 1u);
    EXPECT_THAT(unprocessed, ElementsAre(path("corrupt.wav")));
  }
  // Neither a second session nor the runs themselves may repeat the message.
  EXPECT_EQ(messages.size(), 1u) << messages.back().second;
  EXPECT_EQ(run_logs(), before);
}

// Why the optimised copy was made anew is in the run log of the model's first
// run, for the failure that names it; a load that found the copy says nothing.
TEST_F(AcousticModelTest, TheRunLogSaysWhyTheOptimisedCopyWasMade) {
  const fs::path cache = dir_ / "cache_made_here";
  const std::string made =
      "optimised copy " + korvel::model::cache_entry(dir_ / "model" / "model.onnx", cache).string() + " made anew: ";
  // Loads the model anew at each call, so the first call has to make the copy and the second finds
  // it in the same folder. Returns the log's text, or a sentence saying what went wrong, which
  // then shows up in the failed match.
  auto failed_run_log = [&] {
    auto model =
        korvel::model::load_acoustic_files({dir_ / "model" / "model.onnx", dir_ / "model" / "labels.txt"}, cache, {});
    try {
      // A successful run removes its log, so the callback throws to get one that stays and is
      // named in the error.
      model->predict({path("short.wav")}, {}, [](const FileResult&) { throw std::runtime_error("disk full"); });
    } catch (const Error& e) {
      const std::string text = e.what();
      const auto at = text.find("check the logs: ");
      if (at == std::string::npos) return "no log named: " + text;
      // 16 is the length of "check the logs: "; the rest of the message is taken as the path.
      const fs::path log = text.substr(at + 16);
      std::ifstream in(log);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fs::remove(log);
      return content;
    }
    return std::string("predict did not fail");
  };
  // The order of these two calls matters: the first creates the copy and must say so, the second
  // must find it and stay silent.
  EXPECT_THAT(failed_run_log(), HasSubstr(made));
  EXPECT_THAT(failed_run_log(), ::testing::AllOf(HasSubstr("disk full"), ::testing::Not(HasSubstr(made))));
}

TEST_F(AcousticModelTest, WorkersAndBatchesDoNotChangeResults) {
  auto model = load();
  const std::vector<std::string> inputs{path("long.wav"), path("short.wav"), path("stereo.wav")};
  const auto reference = collect(*model, inputs, AcousticSettings{});
  ASSERT_EQ(reference.size(), 3u);
  // Batch size 64 is more than the job's 4 + 1 + 2 = 7 windows, so no batch is ever filled.
  for (auto [workers, batch] : {std::pair{2, 1}, {3, 4}, {2, 64}}) {
    AcousticSettings s;
    s.n_workers = workers;
    s.batch_size = batch;
    auto got = collect(*model, inputs, s);
    ASSERT_EQ(got.size(), reference.size());
    for (const auto& [input, rows] : reference) {
      const auto& other = got.at(input);
      ASSERT_EQ(other.size(), rows.size()) << input << " workers " << workers << " batch " << batch;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(other[i].species_name, rows[i].species_name);
        EXPECT_EQ(other[i].start_time, rows[i].start_time);
        if (!std::isnan(rows[i].confidence)) {
          EXPECT_NEAR(other[i].confidence, rows[i].confidence, 1e-5);
        }
      }
    }
  }
}

// Each window's record covers its rows of the table; its embedding is kept
// only when asked for, the same at any batch size, and asking changes no row.
TEST_F(AcousticModelTest, WindowRecordsCarryTheirRowsAndTheEmbeddingsAskedFor) {
  auto model = load();
  EXPECT_EQ(model->embedding_width(), 32u);  // the generated model's "embeddings"
  const std::vector<std::string> inputs{path("long.wav"), path("stereo.wav")};
  std::map<std::string, FileResult> plain;
  // Whole results are copied out of the callback, since their windows are needed after the job.
  model->predict(inputs, AcousticSettings{}, [&](const FileResult& r) { plain[r.inputs.at(0)] = r; });
  std::map<std::string, FileResult> first;
  for (const int batch : {1, 4}) {
    AcousticSettings s;
    s.batch_size = batch;
    s.outputs.embeddings = true;
    std::map<std::string, FileResult> asked;
    model->predict(inputs, s, [&](const FileResult& r) { asked[r.inputs.at(0)] = r; });
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& [input, result] : asked) {
      const FileResult& reference = plain.at(input);
      EXPECT_EQ(result.table.size(), reference.table.size());
      ASSERT_EQ(result.windows.size(), reference.windows.size());
      // The row where the next window must begin. Windows of 3 and 2 rows begin at 0 and 3 and
      // leave this at 5, the size of the table; a gap, an overlap or a row belonging to no window
      // breaks one of the checks.
      std::size_t next_row = 0;
      for (std::size_t w = 0; w < result.windows.size(); ++w) {
        const auto& window = result.windows[w];
        EXPECT_EQ(window.embedding.size(), 32u) << input << " window " << w;
        EXPECT_TRUE(reference.windows[w].embedding.empty());
        EXPECT_EQ(window.first_row, next_row);
        for (std::size_t i = window.first_row; i < window.first_row + window.row_count; ++i)
          EXPECT_EQ(result.table.rows[i].start_time, window.start_time);
        next_row = window.first_row + window.row_count;
        // In the first round, at batch size 1, there is nothing yet to compare with; its results
        // become the reference once both recordings have been checked.
        if (first.empty()) continue;
        const auto& earlier = first.at(input).windows.at(w).embedding;
        for (std::size_t i = 0; i < window.embedding.size(); ++i) EXPECT_NEAR(window.embedding[i], earlier[i], 1e-4);
      }
      EXPECT_EQ(next_row, result.table.size());
      EXPECT_GT(result.duration_s, 0.0);
    }
    if (first.empty()) first = asked;
  }
}

std::size_t threads_in_process() {
  // Linux lists one entry here for each thread of the process.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

TEST_F(AcousticModelTest, HugeWorkerAndBatchCountsStartOnlyWhatCanRunAndKeepResults) {
  auto model = load();
  const std::vector<std::string> inputs{path("long.wav"), path("short.wav")};
  const auto reference = collect(*model, inputs, AcousticSettings{});
  AcousticSettings huge;
  huge.n_workers = std::numeric_limits<int>::max();
  huge.batch_size = std::numeric_limits<int>::max();
  // Counted after the reference run, so threads the model keeps between runs are already included.
  const std::size_t before = threads_in_process();
  std::size_t most = 0;
  std::map<std::string, std::vector<korvel::model::Detection>> got;
  model->predict(inputs, huge, [&](const FileResult& r) {
    // Sampled inside the callback, while the job is under way; after predict() returns its threads
    // could be gone.
    most = std::max(most, threads_in_process());
    got[r.inputs.at(0)] = r.to_dataframe().rows;
  });
  // Readers (one per recording at most), workers and the session's pool, each
  // at most one per core.
  EXPECT_LE(most, before + 3 * std::thread::hardware_concurrency());
  ASSERT_EQ(got.size(), reference.size());
  for (const auto& [input, rows] : reference) {
    const auto& other = got.at(input);
    ASSERT_EQ(other.size(), rows.size()) << input;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(other[i].species_name, rows[i].species_name);
      EXPECT_EQ(other[i].start_time, rows[i].start_time);
      EXPECT_EQ(other[i].end_time, rows[i].end_time);
      if (!std::isnan(rows[i].confidence)) {
        EXPECT_NEAR(other[i].confidence, rows[i].confidence, 1e-5);
      }
    }
  }
}

TEST_F(AcousticModelTest, UnreadableRecordingsAreReportedAndTheRestFinish) {
  auto model = load();
  AcousticSettings s;
  s.n_workers = 2;
  // short.wav twice, once in another spelling: analysed once.
  const std::vector<std::string> inputs{path("corrupt.wav"),
                                        path("short.wav"),
                                        path("empty.wav"),
                                        path("missing.wav"),
                                        path("truncated.flac"),
                                        path("stereo.wav"),
                                        (dir_ / "." / "short.wav").string()};
  const auto caller = std::this_thread::get_id();
  std::atomic<int> inside{0};
  std::vector<std::string> called;
  auto result = model->predict(inputs, s, [&](const FileResult& r) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    // fetch_add gives the value before it: 0, unless another call is still inside. The sleep below
    // keeps each call open long enough for an overlap to show.
    EXPECT_EQ(inside.fetch_add(1), 0) << "overlapping completion calls";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    called.push_back(r.inputs.at(0));
    inside.fetch_sub(1);
  });
  // Seven inputs give two calls and four unprocessed files; the second spelling of short.wav
  // appears in neither list. With two workers the order of the calls is left open, while
  // unprocessed files come in the order of the inputs.
  EXPECT_THAT(called, ::testing::UnorderedElementsAre(path("short.wav"), path("stereo.wav")));
  EXPECT_THAT(result.get_unprocessed_files().value(),
              ElementsAre(path("corrupt.wav"), path("empty.wav"), path("missing.wav"), path("truncated.flac")));
}

TEST_F(AcousticModelTest, AnyFailureWhileDecodingIsThatRecordingsAlone) {
  // A header claiming 2^31 - 1 Hz once cost a buffer of 25 GB, whose
  // std::bad_alloc ended the run; at 1 Hz no window can be cut at speed 0.01
  // (std::invalid_argument). Each is its own recording's failure.
  const auto header = [](std::uint32_t rate) {
    // The lengths are given because the text holds zero bytes, at which a plain literal would end.
    // The parts are 24 + 8 + 16 = 48 bytes, and the RIFF size of 0x28 is those less the first 8.
    std::string bytes = std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24);
    // The rate and, for 16-bit mono, twice the rate in bytes per second; for 0x7FFFFFFF that is
    // 4294967294, which still fits 32 bits.
    for (const std::uint32_t v : {rate, rate * 2}) bytes.append(reinterpret_cast<const char*>(&v), 4);
    return bytes + std::string("\x02\0\x10\0data\x04\0\0\0\0\x10\0\x20", 16);
  };
  std::ofstream(dir_ / "rate_max.wav", std::ios::binary) << header(0x7FFFFFFF);
  std::ofstream(dir_ / "rate_1.wav", std::ios::binary) << header(1);
  auto model = load();
  AcousticSettings s;
  s.n_workers = 2;
  // A window of 3 s then spans 0.03 s of the recording: 960 samples at 32000 Hz, but less than one
  // at 1 Hz.
  s.speed = 0.01;
  std::vector<std::string> unprocessed;
  const auto by_input = collect(*model, {path("rate_max.wav"), path("short.wav"), path("rate_1.wav")}, s, &unprocessed);
  EXPECT_THAT(by_input, ::testing::ElementsAre(::testing::Key(path("short.wav"))));
  EXPECT_THAT(unprocessed, ElementsAre(path("rate_max.wav"), path("rate_1.wav")));
}

TEST_F(AcousticModelTest, FailuresNameALogAndLeaveTheModelUsable) {
  auto model = load();
  // An ASSERT that fails in here leaves the lambda and not the test, so the checks after it still
  // run. The log is deleted once read, as a failed run leaves it behind.
  auto expect_logged_failure = [](const std::function<void()>& run, const char* detail) {
    try {
      run();
      ADD_FAILURE() << "predict did not fail";
    } catch (const Error& e) {
      const std::string text = e.what();
      const auto at = text.find("check the logs: ");
      ASSERT_NE(at, std::string::npos) << text;
      const fs::path log = text.substr(at + 16);
      EXPECT_EQ(log.extension(), ".log");
      EXPECT_EQ(log.parent_path(), fs::temp_directory_path());
      std::ifstream in(log);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_THAT(content, HasSubstr(detail));
      fs::remove(log);
    }
  };

  int calls = 0;
  AcousticSettings two_workers;
  two_workers.n_workers = 2;
  expect_logged_failure(
      [&] {
        // Three recordings are given so that a run which went on after the first failed call would
        // make more of them.
        model->predict({path("short.wav"), path("long.wav"), path("stereo.wav")}, two_workers, [&](const FileResult&) {
          ++calls;
          throw std::runtime_error("disk full");
        });
      },
      "disk full");
  EXPECT_EQ(calls, 1) << "the run must stop at the first failed call";

  auto with = [](const std::function<void(AcousticSettings&)>& change) {
    AcousticSettings s;
    change(s);
    return s;
  };
  // Each setting lies just outside its range or contradicts another: an overlap of 3.0 s leaves no
  // step between windows, and the band's lower edge is above its upper one. The word beside it
  // must be in the log, so that the failure tells which setting was refused.
  for (auto bad : std::vector<std::pair<const char*, AcousticSettings>>{
           {"overlap", with([](auto& s) { s.overlap_duration_s = 3.0; })},
           {"speed", with([](auto& s) { s.speed = 0; })},
           {"band-pass", with([](auto& s) { s.bandpass_fmin = 5000, s.bandpass_fmax = 4000; })},
           {"n_workers", with([](auto& s) { s.n_workers = 0; })},
           {"top_k", with([](auto& s) { s.top_k = kLabels + 1; })}}) {
    expect_logged_failure([&] { model->predict({path("short.wav")}, bad.second, [](const FileResult&) {}); },
                          bad.first);
  }

  // A model that fails at run time: the run ends with the model's error, no hang.
  korvel::test::make_acoustic_model(dir_ / "single_window", kLabels, "--single-window");
  auto fragile = korvel::model::load_acoustic_files(
      {dir_ / "single_window" / "model.onnx", dir_ / "single_window" / "labels.txt"});
  // Batches of 2 are what this model can't take. It loads without complaint, so the failure comes
  // from the workers in the middle of the run.
  auto batches = with([](auto& s) { s.batch_size = 2, s.n_workers = 2; });
  expect_logged_failure(
      [&] { fragile->predict({path("long.wav"), path("stereo.wav")}, batches, [](const FileResult&) {}); },
      "the acoustic model failed");

  // Still usable after the failures.
  EXPECT_EQ(collect(*model, {path("short.wav")}, AcousticSettings{}).size(), 1u);
}

}  // namespace
