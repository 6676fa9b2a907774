/*
 * Runs the analyse command from start to end against a fake library, with real files in a scratch
 * folder. A test creates recordings, queues plans that tell the fake how its predictions go, calls
 * analyse through the fixture's run and then compares the printed lines, the status, the calls the
 * fake recorded and the result files. The cases follow a job in its own order: settings and
 * folders, gathering, skipping, loading, prediction, one retry with a single worker, and a final
 * pass for recordings still without a result. Plans must be queued before run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bn3/commands.hpp"
#include "fake_library.hpp"
#include "scratch.hpp"
#include "string_console.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using test::FakeLibrary;
using test::Naming;
using test::PredictPlan;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The complete content of a result file without detections, so tests compare the whole file with
// it. The line ends in CR LF, as the result rows do.
constexpr std::string_view HEADER_ONLY = "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n";
constexpr std::string_view LOADING = "Loading BirdNET V3.0 (downloads ~570 MB on first use)";

struct Outcome {
  // Stays -1 when analyse throws, which keeps that case apart from the statuses 0 and 1.
  int status = -1;
  std::string failure;  // what() of a failure that left analyse
  std::vector<std::string> lines;
};

// Completion times vary; "Finished p in T seconds" compares them away.
std::vector<std::string> masked(std::vector<std::string> lines) {
  // The pattern needs two decimals and the end of the line. It also matches the "0.00" of
  // header-only files, so tests that care about this figure compare the unmasked lines.
  static const std::regex time(" in [0-9]+\\.[0-9]{2} seconds$");
  for (auto& line : lines) line = std::regex_replace(line, time, " in T seconds");
  return lines;
}

using test::read_file;

// Each test runs in a scratch folder of its own as the working directory, so
// recordings can be named by relative paths as a user would.
class AnalyseTest : public ::testing::Test {
 protected:
  static void touch(const fs::path& p, std::string_view content = "audio") { test::write_file(p, content); }
  // Creates r0 to r(n-1) and returns their names in the order the job takes them. The tests use at
  // most 10, because r10 would sort between r1 and r2.
  static std::vector<std::string> recordings(std::string_view folder, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back(std::string(folder) + "/r" + std::to_string(i) + ".wav");
      touch(names.back());
    }
    return names;
  }
  // The name is built from the stem alone, without folder or extension. Recordings such as
  // a/dawn.wav and b/dawn.flac therefore share one result file, which several tests below rely on.
  static fs::path result(std::string_view stem, std::string_view out = "out") {
    return fs::path(out) / (std::string(stem) + ".BirdNET.results.csv");
  }
  static Options folder_job(std::string input = "rec", std::string output = "out") {
    Options args;
    args.input = std::move(input);
    args.output = std::move(output);
    return args;
  }

  Outcome run(const Options& args) { return run(args, library_); }
  // Takes the library as a parameter so that a test with several jobs can give each a fresh one.
  static Outcome run(const Options& args, FakeLibrary& library) {
    Outcome outcome;
    test::StringConsole console;
    try {
      outcome.status = analyse(args, library, console);
    } catch (const std::exception& e) {
      // An exception is kept as text, so tests can tell a failure that leaves analyse from one it
      // explains itself and turns into status 1.
      outcome.failure = e.what();
    }
    std::istringstream out(console.take_out());
    // The memory line depends on the machine; when present it must come
    // right before the loading line.
    for (std::string line; std::getline(out, line);) {
      // The memory line is checked and then replaced by its successor, so the expected lists
      // needn't mention it and hold on machines with and without it.
      if (line.starts_with("Memory: ")) {
        std::string next;
        std::getline(out, next);
        EXPECT_EQ(next, LOADING) << "memory line not followed by the loading line";
        line = next;
      }
      outcome.lines.push_back(line);
    }
    return outcome;
  }

  // Its plans and recorded calls last for the whole test, so two runs with this member add up.
  FakeLibrary library_;
  test::ScratchDir scratch_{"bn3-driver"};
  // Built from scratch_, so it has to be declared after it. Destruction runs the other way round,
  // and the scratch folder object outlives this one.
  test::WorkingDirectory cwd_{scratch_.path()};
};

TEST_F(AnalyseTest, PassesTheSettingsAndWritesOneResultPerRecording) {
  touch("rec/b.wav");
  touch("rec/a.flac");
  touch("rec/sub/c.mp3");
  touch("rec/notes.txt");
  // None of the three output folders exists yet; analyse has to create the whole chain.
  Options args = folder_job("rec", "out/deep/er");
  args.min_conf = 0.25;
  args.overlap = 1.5;
  args.fmin = 100;
  args.fmax = 9000;
  args.audio_speed = 2.0;
  args.threads = 3;
  args.batch_size = 0;

  const Outcome outcome = run(args);

  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // The text file is not counted, and the recordings come sorted by path, not in the order they
  // were created.
  EXPECT_THAT(masked(outcome.lines),
              ElementsAre("Found 3 files to analyze", LOADING, "Finished rec/a.flac in T seconds",
                          "Finished rec/b.wav in T seconds", "Finished rec/sub/c.mp3 in T seconds"));
  ASSERT_EQ(library_.state.calls.size(), 1u);
  const auto& call = library_.state.calls[0];
  EXPECT_THAT(call.inputs, ElementsAre("rec/a.flac", "rec/b.wav", "rec/sub/c.mp3"));
  // An empty top_k sets no limit on the number of species.
  EXPECT_EQ(call.settings.top_k, std::nullopt);
  EXPECT_EQ(call.settings.default_confidence_threshold, 0.25);
  EXPECT_EQ(call.settings.overlap_duration_s, 1.5);
  EXPECT_EQ(call.settings.bandpass_fmin, 100.0);
  EXPECT_EQ(call.settings.bandpass_fmax, 9000.0);
  EXPECT_EQ(call.settings.speed, 2.0);
  EXPECT_EQ(call.settings.n_workers, 3);
  EXPECT_EQ(call.settings.batch_size, 1) << "a batch size below 1 goes to the library as 1";
  // rec/sub/c.mp3 gets its result directly in the output folder, as subfolders of the input are
  // not repeated there.
  for (const auto* stem : {"a", "b", "c"}) EXPECT_TRUE(fs::is_regular_file(result(stem, "out/deep/er"))) << stem;
  EXPECT_EQ(library_.state.acoustic_loads, 1);
}

TEST_F(AnalyseTest, EmptyJobCreatesTheOutputFolderAndLoadsNoModel) {
  fs::create_directories("rec/empty");
  touch("rec/readme.txt");
  const Outcome outcome = run(folder_job("rec", "a/b/out"));
  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // The loading line is missing as well, so an empty job announces no download.
  EXPECT_THAT(outcome.lines, ElementsAre("Found 0 files to analyze"));
  EXPECT_TRUE(fs::is_directory("a/b/out"));
  EXPECT_EQ(library_.state.acoustic_loads, 0);
}

TEST_F(AnalyseTest, SkippingEverythingEndsBeforeLoading) {
  recordings("rec", 3);
  // The files hold no valid result, which shows that skipping goes by the file and not by its
  // content.
  for (const auto* stem : {"r0", "r1", "r2"}) touch(result(stem));
  Options args = folder_job();
  args.skip_existing_results = true;

  const Outcome outcome = run(args);

  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // The count of files found includes the skipped ones.
  EXPECT_THAT(outcome.lines, ElementsAre("Found 3 files to analyze", "Skipping 3 already analysed"));
  EXPECT_EQ(library_.state.acoustic_loads, 0);
}

TEST_F(AnalyseTest, SkippingTakesOnlyARegularFileLinksFollowedForAResult) {
  // One recording for each thing that can stand in a result's place: a file, a link to a file, a
  // FIFO, a dangling link, a folder and nothing.
  recordings("rec", 6);
  touch(result("r0"));
  touch("elsewhere.csv");
  // A link's target is resolved from the folder of the link, hence the "../" to get from out back
  // to the working directory.
  fs::create_symlink("../elsewhere.csv", result("r1"));
  ASSERT_EQ(::mkfifo(result("r2").c_str(), 0600), 0);
  fs::create_symlink("gone", result("r3"));
  // The folder is not empty, so a result can't take its place, and the check at the end can see
  // that its content survived.
  fs::create_directories(result("r4") / "inside");
  Options args = folder_job();
  args.skip_existing_results = true;

  const Outcome outcome = run(args);

  EXPECT_EQ(outcome.status, 1) << "r4's result file could not be written";
  // r0 and r1 are the two that are skipped. r4 is analysed, but its result can't be stored, which
  // costs the job its status 0 without stopping r5.
  EXPECT_THAT(masked(outcome.lines), ElementsAre("Found 6 files to analyze", "Skipping 2 already analysed", LOADING,
                                                 "Finished rec/r2.wav in T seconds", "Finished rec/r3.wav in T seconds",
                                                 "Could not write the result file of rec/r4.wav: Is a directory",
                                                 "Finished rec/r5.wav in T seconds"));
  ASSERT_EQ(library_.state.calls.size(), 1u);
  EXPECT_THAT(library_.state.calls[0].inputs, ElementsAre("rec/r2.wav", "rec/r3.wav", "rec/r4.wav", "rec/r5.wav"));
  for (const auto* stem : {"r2", "r3", "r5"}) {
    // symlink_status doesn't follow links, so this holds just when the link or FIFO itself was
    // replaced by a file, not when something was written through it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(result(stem)))) << stem << ": written in place of what stood";
  }
  EXPECT_TRUE(fs::is_directory(result("r4") / "inside"));

  // Without the flag nothing is skipped and no skipping line is printed.
  FakeLibrary again;
  const Outcome full = run(folder_job("rec", "out2"), again);
  // With nothing skipped, the loading line directly follows the count; at() throws if the job
  // ended before it.
  EXPECT_EQ(full.lines.at(1), LOADING);
  ASSERT_EQ(again.state.calls.size(), 1u);
  EXPECT_EQ(again.state.calls[0].inputs.size(), 6u);
}

TEST_F(AnalyseTest, NoSkippingLineWhenNothingIsDoneYet) {
  recordings("rec", 2);
  Options args = folder_job();
  args.skip_existing_results = true;
  const Outcome outcome = run(args);
  // The flag is set but no result exists, so a line with a count of 0 is left out.
  EXPECT_THAT(masked(outcome.lines),
              ElementsAre("Found 2 files to analyze", LOADING, "Finished rec/r0.wav in T seconds",
                          "Finished rec/r1.wav in T seconds"));
}

TEST_F(AnalyseTest, FailureAfterSomeFilesRetriesOnlyTheRestWithOneWorker) {
  const auto names = recordings("rec", 10);
  // The first prediction completes six recordings and then fails. No plan is queued for the
  // second, which runs through without a failure.
  library_.state.plans.push_back({.finish = 6, .fail_with = "Worker died"});
  Options args = folder_job();
  // A retry goes down to one worker, so the first attempt needs more than one for it to happen.
  args.threads = 4;
  args.batch_size = 8;

  const Outcome outcome = run(args);

  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  std::vector<std::string> expected = {"Found 10 files to analyze", std::string(LOADING)};
  for (int i = 0; i < 6; ++i) expected.push_back("Finished " + names[i] + " in T seconds");
  expected.push_back("BirdNET V3.0 stopped: Worker died");
  expected.push_back("Retrying 4 file(s) with 1 worker");
  for (int i = 6; i < 10; ++i) expected.push_back("Finished " + names[i] + " in T seconds");
  EXPECT_THAT(masked(outcome.lines), ElementsAreArray(expected));

  ASSERT_EQ(library_.state.calls.size(), 2u);
  // The six recordings that have their result are not analysed again, and the retry changes the
  // number of workers but leaves the batch size as it was.
  const auto& retry = library_.state.calls[1];
  EXPECT_THAT(retry.inputs, ElementsAre(names[6], names[7], names[8], names[9]));
  EXPECT_EQ(retry.settings.n_workers, 1);
  EXPECT_EQ(retry.settings.batch_size, 8);
  EXPECT_EQ(library_.state.acoustic_loads, 1) << "the retry reuses the loaded model";
}

TEST_F(AnalyseTest, RetryThatFailsTooEndsWithStatus1AndTwoExplanations) {
  const auto names = recordings("rec", 10);
  // The plans are used in turn, one per prediction: the first leaves r6 to r9, the second finishes
  // r6 and leaves r7 to r9.
  library_.state.plans.push_back({.finish = 6, .fail_with = "first"});
  library_.state.plans.push_back({.finish = 1, .fail_with = "second"});
  Options args = folder_job();
  args.threads = 4;

  const Outcome outcome = run(args);

  EXPECT_EQ(outcome.status, 1) << outcome.failure;
  const auto lines = masked(outcome.lines);
  ASSERT_GE(lines.size(), 4u);
  // Just the tail is compared, since the lines before it are covered by the previous test.
  EXPECT_THAT(std::vector(lines.end() - 4, lines.end()),
              ElementsAre("BirdNET V3.0 stopped: first", "Retrying 4 file(s) with 1 worker",
                          "Finished " + names[6] + " in T seconds", "BirdNET V3.0 stopped: second"));
  EXPECT_EQ(library_.state.calls.size(), 2u) << "a failed retry is never retried";
  // No final pass: the recordings the retry didn't reach stay without a file.
  for (const auto* stem : {"r7", "r8", "r9"}) EXPECT_FALSE(fs::exists(result(stem))) << stem;
}

TEST_F(AnalyseTest, OneWorkerFromTheStartEndsWithStatus1WithoutRetry) {
  recordings("rec", 3);
  // 0 and negative counts run as one worker, so a retry would repeat the same attempt and is not
  // made.
  for (const int threads : {1, 0, -3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // The loop uses a new library and a new output folder per round; otherwise calls and results
    // of the earlier rounds would count.
    FakeLibrary library;
    library.state.plans.push_back({.finish = 1, .fail_with = "out of memory"});
    Options args = folder_job("rec", "out" + std::to_string(threads));
    args.threads = threads;

    const Outcome outcome = run(args, library);

    EXPECT_EQ(outcome.status, 1) << outcome.failure;
    EXPECT_EQ(outcome.lines.back(), "BirdNET V3.0 stopped: out of memory");
    ASSERT_EQ(library.state.calls.size(), 1u);
    EXPECT_EQ(library.state.calls[0].settings.n_workers, 1);
  }
}

TEST_F(AnalyseTest, FailureAfterEveryRecordingHasAFileEndsWith0) {
  // b/dawn.flac never finishes, but shares its result file with a/dawn.wav.
  touch("rec/a/dawn.wav");
  touch("rec/b/dawn.flac");
  touch("rec/c.wav");
  // Without a finish count the fake goes through the whole job before it fails. b/dawn.flac is
  // left out as unreadable.
  library_.state.plans.push_back({.fail_with = "late failure", .unreadable = {"rec/b/dawn.flac"}});
  Options args = folder_job();
  args.threads = 4;

  const Outcome outcome = run(args);

  // What counts is whether each recording has a result file at its name. b/dawn.flac finds the one
  // of a/dawn.wav there, so nothing is left to retry and the failure is explained but doesn't
  // change the status.
  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  EXPECT_THAT(masked(outcome.lines),
              ElementsAre("Found 3 files to analyze", LOADING, "Finished rec/a/dawn.wav in T seconds",
                          "Finished rec/c.wav in T seconds", "BirdNET V3.0 stopped: late failure"));
  EXPECT_EQ(library_.state.calls.size(), 1u);
}

TEST_F(AnalyseTest, UnprocessedRecordingsAreReportedByEitherPathText) {
  recordings("rec", 3);
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "reported absolute" : "reported as given");
    FakeLibrary library;
    // The library may report a recording by the path it was given or by its absolute form. Both
    // have to lead back to the same recording, which is printed as given.
    library.state.plans.push_back({.unreadable = {"rec/r1.wav"}, .report_unreadable_absolute = absolute});
    const std::string out = absolute ? "out_abs" : "out_rel";

    const Outcome outcome = run(folder_job("rec", out), library);

    // An unreadable recording is reported but is not a failure of the job. It gets no result file,
    // not even one with just the header, so a later job with skipping would try it again.
    EXPECT_EQ(outcome.status, 0) << outcome.failure;
    EXPECT_THAT(masked(outcome.lines),
                ElementsAre("Found 3 files to analyze", LOADING, "Finished rec/r0.wav in T seconds",
                            "Finished rec/r2.wav in T seconds", "Could not read rec/r1.wav"));
    EXPECT_FALSE(fs::exists(result("r1", out)));
  }
}

TEST_F(AnalyseTest, ResultsThatMatchNoRecordingLeaveHeaderOnlyFiles) {
  recordings("rec", 2);
  touch(result("r1"), "from an earlier job");
  // Unprocessed files not offered at all: everything without a file gets one.
  library_.state.plans.push_back({.offer_unprocessed = false, .naming = Naming::foreign});

  const Outcome outcome = run(folder_job());

  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // These lines are not masked: 0.00 is the time of a file written by the final pass. r1 already
  // has a file, so there is no line for it.
  EXPECT_THAT(outcome.lines, ElementsAre("Found 2 files to analyze", LOADING, "Finished rec/r0.wav in 0.00 seconds"));
  EXPECT_EQ(read_file(result("r0")), HEADER_ONLY);
  EXPECT_EQ(read_file(result("r1")), "from an earlier job") << "an existing file counts as finished";
  // Exactly two files: the results under foreign paths were not written anywhere in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator("out"), fs::directory_iterator()), 2);
}

TEST_F(AnalyseTest, ResultsNamedByFileNameAloneGoToTheLaterOfTwoNamesakes) {
  // Both are reported as "A.WAV"; the by-name lookup keeps the later recording.
  touch("rec/x/a.wav");
  touch("rec/y/A.wav");
  // The fake reports the file name alone and in capitals, so a lookup by path fails and the one by
  // name, which ignores case, has to do.
  library_.state.plans.push_back({.naming = Naming::upper_name});

  const Outcome outcome = run(folder_job());

  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // Both results go to y/A.wav, which therefore has two completion lines. x/a.wav received none
  // and gets its header-only file at the end.
  EXPECT_THAT(masked(outcome.lines),
              ElementsAre("Found 2 files to analyze", LOADING, "Finished rec/y/A.wav in T seconds",
                          "Finished rec/y/A.wav in T seconds", "Finished rec/x/a.wav in T seconds"));
  EXPECT_EQ(outcome.lines.back(), "Finished rec/x/a.wav in 0.00 seconds");
  // "A" and "a" are two result files, so this test needs a file system that tells upper from lower
  // case.
  EXPECT_THAT(read_file(result("A")), ::testing::HasSubstr(",A.wav,birdnet_v3.0\r\n"));
  EXPECT_EQ(read_file(result("a")), HEADER_ONLY);
}

TEST_F(AnalyseTest, OfRecordingsSharingAResultNameTheLaterOneInInputOrderWins) {
  // site_a/dawn.wav comes first in the job, site_b/dawn.flac later; the
  // result file must be site_b's whichever the library finishes last.
  touch("rec/site_a/dawn.wav");
  touch("rec/site_b/dawn.flac");
  for (const bool last_first : {false, true}) {
    SCOPED_TRACE(last_first ? "the later one finishes first" : "in input order");
    FakeLibrary library;
    // Reverses the order in which the fake completes the recordings, while the order of the job
    // stays the same.
    library.state.plans.push_back({.last_first = last_first});
    const std::string out = last_first ? "out_reversed" : "out_in_order";

    const Outcome outcome = run(folder_job("rec", out), library);

    EXPECT_EQ(outcome.status, 0) << outcome.failure;
    const auto first = "Finished rec/site_a/dawn.wav in T seconds";
    const auto second = "Finished rec/site_b/dawn.flac in T seconds";
    // The completion lines follow the order of finishing; just the content of the shared file must
    // not depend on it.
    EXPECT_THAT(masked(outcome.lines), last_first ? ElementsAre("Found 2 files to analyze", LOADING, second, first)
                                                  : ElementsAre("Found 2 files to analyze", LOADING, first, second));
    EXPECT_THAT(read_file(result("dawn", out)), ::testing::HasSubstr(",dawn.flac,birdnet_v3.0\r\n"));
    // The later recording replaces the file as a whole. Rows of the earlier one must not remain in
    // it.
    EXPECT_THAT(read_file(result("dawn", out)), ::testing::Not(::testing::HasSubstr("dawn.wav")));
  }
}

TEST_F(AnalyseTest, ARecordingThatIsNoRegularFileGoesToNoReaderAndIsNotRead) {
  // A FIFO would block its reader until someone writes to it; a dangling
  // link has nothing to read.
  touch("rec/a.wav");
  touch("rec/d.wav");
  ASSERT_EQ(::mkfifo("rec/b_live.wav", 0600), 0);
  fs::create_symlink("gone", "rec/c.wav");

  const Outcome outcome = run(folder_job());

  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // All four are counted, but the two that can't be read are held back and reported after the
  // prediction.
  EXPECT_THAT(masked(outcome.lines), ElementsAre("Found 4 files to analyze", LOADING, "Finished rec/a.wav in T seconds",
                                                 "Finished rec/d.wav in T seconds", "Could not read rec/b_live.wav",
                                                 "Could not read rec/c.wav"));
  ASSERT_EQ(library_.state.calls.size(), 1u);
  // The library must not even be offered the FIFO, as opening it could block for good.
  EXPECT_THAT(library_.state.calls[0].inputs, ElementsAre("rec/a.wav", "rec/d.wav"));
  EXPECT_FALSE(fs::exists(result("b_live")));

  // With nothing else to read, no prediction runs at all.
  fs::create_directory("alone");
  ASSERT_EQ(::mkfifo("alone/live.wav", 0600), 0);
  FakeLibrary only_fifo;
  const Outcome fifo_alone = run(folder_job("alone", "out_alone"), only_fifo);
  EXPECT_EQ(fifo_alone.status, 0) << fifo_alone.failure;
  // The loading line is still printed, since the recordings are sorted out after that point.
  EXPECT_THAT(fifo_alone.lines, ElementsAre("Found 1 files to analyze", LOADING, "Could not read alone/live.wav"));
  EXPECT_TRUE(only_fifo.state.calls.empty());
}

TEST_F(AnalyseTest, RecordingWhoseResultCantBeWrittenFailsAloneWithStatus1) {
  // A stem of 236 bytes makes a result name of 256: the file system refuses
  // it, on every path that writes a result, and the others still get theirs.
  const std::string long_stem(236, 'l');
  const std::string refused = "Could not write the result file of rec/" + long_stem + ".wav: File name too long";
  struct Case {
    const char* what;
    std::vector<PredictPlan> plans;
    bool skip_existing;
    std::vector<std::string> lines;
    // The inputs expected in the second prediction. Empty means the number of calls is not
    // checked.
    std::vector<std::string> retried = {};
  };
  // The long name sorts after a and b, so its line normally comes last. A recording whose write
  // was refused counts as analysed: if the prediction fails afterwards, the retry takes just the
  // unreadable b, or doesn't happen at all. When the failure comes first, after two files, the
  // long one has not been tried yet and is the one retried.
  const std::vector<Case> cases = {
      {"written by on_file",
       {{}},
       true,
       {"Found 3 files to analyze", std::string(LOADING), "Finished rec/a.wav in T seconds",
        "Finished rec/b.wav in T seconds", refused}},
      {"header-only file of the final pass",
       {{.naming = Naming::foreign}},
       false,
       {"Found 3 files to analyze", std::string(LOADING), "Finished rec/a.wav in T seconds",
        "Finished rec/b.wav in T seconds", refused}},
      {"retried after a failure",
       {{.finish = 2, .fail_with = "Worker died"}, {}},
       false,
       {"Found 3 files to analyze", std::string(LOADING), "Finished rec/a.wav in T seconds",
        "Finished rec/b.wav in T seconds", "BirdNET V3.0 stopped: Worker died", "Retrying 1 file(s) with 1 worker",
        refused},
       {"rec/" + long_stem + ".wav"}},
      {"failure after it, with nothing left to retry",
       {{.fail_with = "late failure"}},
       false,
       {"Found 3 files to analyze", std::string(LOADING), "Finished rec/a.wav in T seconds",
        "Finished rec/b.wav in T seconds", refused, "BirdNET V3.0 stopped: late failure"}},
      {"failure after it: analysed once, the rest retried",
       {{.fail_with = "late failure", .unreadable = {"rec/b.wav"}}, {}},
       false,
       {"Found 3 files to analyze", std::string(LOADING), "Finished rec/a.wav in T seconds", refused,
        "BirdNET V3.0 stopped: late failure", "Retrying 1 file(s) with 1 worker", "Finished rec/b.wav in T seconds"},
       {"rec/b.wav"}},
  };
  touch("rec/a.wav");
  touch("rec/b.wav");
  touch("rec/" + long_stem + ".wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLibrary library;
    library.state.plans.assign(c.plans.begin(), c.plans.end());
    // The distance of the case from the start of the vector is its index, which gives the folders
    // out-0, out-1 and so on.
    const std::string out = "out-" + std::to_string(&c - cases.data());
    Options args = folder_job("rec", out);
    args.skip_existing_results = c.skip_existing;

    const Outcome outcome = run(args, library);

    EXPECT_EQ(outcome.failure, "");
    // Holds for the cases with a successful retry too: a refused write is remembered until the end
    // of the job.
    EXPECT_EQ(outcome.status, 1) << "a recording was left without its result file";
    EXPECT_THAT(masked(outcome.lines), ElementsAreArray(c.lines)) << "the refused one is reported once";
    if (!c.retried.empty()) {
      ASSERT_EQ(library.state.calls.size(), 2u);
      EXPECT_EQ(library.state.calls[1].inputs, c.retried);
    }
    EXPECT_TRUE(fs::is_regular_file(result("a", out)));
    EXPECT_TRUE(fs::is_regular_file(result("b", out)));
    // Two entries are the results of a and b, so an attempt to write the third must clean up after
    // itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2) << "no temporary file stays";
  }
}

TEST_F(AnalyseTest, AResultFromBeforeDoesNotMakeGoodAWriteThatFailed) {
  // Every write of the job fails (as on a full disk, or an output folder
  // that takes no new files): the old results stay as they were, and the
  // job must not pass them off as its own with status 0.
  recordings("rec", 2);
  // Written before the limit below is set, as this write would fail under it too.
  touch(result("r0"), "from an earlier job");
  touch(result("r1"), "from an earlier job");
  // Lowers the process's file size limit for the life of the object, which makes the writes of
  // results fail without needing a full disk. The signal is set to be ignored in the member
  // initialiser, before the constructor body lowers the limit; otherwise SIGXFSZ would end the
  // process.
  struct FileSizeLimit {
    rlimit saved{};
    void (*saved_action)(int) = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      // 8 bytes are less than the header line, so not even an empty result fits. Just the soft
      // limit changes, so the destructor may raise it again.
      small.rlim_cur = 8;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // Restores the limit before the signal's action, in the reverse order of setting them up.
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, saved_action);
    }
  };
  // Declared outside the block so that the checks run after the limit is lifted; the test
  // framework may have files of its own to write.
  Outcome outcome;
  {
    const FileSizeLimit full;
    outcome = run(folder_job());
  }

  // The old files exist at the end, so a test for existence alone would give 0 here. The failed
  // writes have to be remembered.
  EXPECT_EQ(outcome.status, 1) << outcome.failure;
  EXPECT_THAT(outcome.lines, ElementsAre("Found 2 files to analyze", LOADING,
                                         "Could not write the result file of rec/r0.wav: File too large",
                                         "Could not write the result file of rec/r1.wav: File too large"));
  // The old content is complete, so a new result must not be written straight over the existing
  // file.
  EXPECT_EQ(read_file(result("r0")), "from an earlier job");
  EXPECT_EQ(read_file(result("r1")), "from an earlier job");
  EXPECT_EQ(test::names_in("out").size(), 2u) << "no temporary file stays";
}

TEST_F(AnalyseTest, AResultPublishedIsFinishedWhateverBecomesOfItsFile) {
  // A host that moves each result away as it reads its completion line: one
  // completion line per recording, and nothing written in the results'
  // place afterwards, by the retry or the final pass.
  recordings("rec", 4);
  // The list is the text of the file list for the job, finished the completion lines expected from
  // the host, and retried the inputs of a second prediction, if there is one.
  struct Case {
    const char* what;
    std::vector<PredictPlan> plans;
    std::string list;
    std::vector<std::string> finished;
    std::vector<std::string> retried = {};
  };
  // The third case names r0 twice. After its first header-only file has been moved away the name
  // is free again, and a check for the file alone would write it a second time.
  const std::vector<Case> cases = {
      {"one prediction",
       {{}},
       "rec/r0.wav\nrec/r1.wav\nrec/r2.wav\nrec/r3.wav\n",
       {"Finished rec/r0.wav in T seconds", "Finished rec/r1.wav in T seconds", "Finished rec/r2.wav in T seconds",
        "Finished rec/r3.wav in T seconds"}},
      {"failure after two, then a retry of the others",
       {{.finish = 2, .fail_with = "Worker died"}, {}},
       "rec/r0.wav\nrec/r1.wav\nrec/r2.wav\nrec/r3.wav\n",
       {"Finished rec/r0.wav in T seconds", "Finished rec/r1.wav in T seconds", "Finished rec/r2.wav in T seconds",
        "Finished rec/r3.wav in T seconds"},
       {"rec/r2.wav", "rec/r3.wav"}},
      {"header-only files of the final pass, one recording listed twice",
       {{.naming = Naming::foreign}},
       "rec/r0.wav\nrec/r1.wav\nrec/r0.wav\n",
       {"Finished rec/r0.wav in 0.00 seconds", "Finished rec/r1.wav in 0.00 seconds"}},
  };
  fs::create_directories("moved");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLibrary library;
    library.state.plans.assign(c.plans.begin(), c.plans.end());
    const std::string out = "out-" + std::to_string(&c - cases.data());
    touch("list.txt", c.list);
    std::vector<std::string> finished;
    std::mutex finished_mutex;
    // The first function gets the standard output, the second the error side, which is ignored
    // here.
    const Console host(
        [&](std::string_view text) {
          static const std::regex line("(Finished rec/(r[0-9])\\.wav in [0-9.]+ seconds)\n");
          // There is no ready-made match type for string_view, so its iterator is spelled out. The
          // match points into text, which is why the parts used are copied with str().
          std::match_results<std::string_view::const_iterator> match;
          // The whole text must be one completion line with its line break, so a line handed over
          // in pieces would go unnoticed and leave the expected list short.
          if (!std::regex_match(text.begin(), text.end(), match, line)) return;
          const fs::path from = result(match[2].str(), out);
          // rename throws if the source is missing, so this also demands that a result is in place
          // before its line is printed. The output folder goes into the new name to keep the cases
          // apart.
          fs::rename(from, fs::path("moved") / (out + "-" + from.filename().string()));
          // Guards the vector in case lines are printed from more than one thread.
          const std::lock_guard lock(finished_mutex);
          finished.push_back(match[1].str());
        },
        [](std::string_view) {});
    Options args = folder_job("rec", out);
    // The file list takes precedence over the input folder, which lets a case repeat a recording.
    args.file_list = "list.txt";

    // Called directly, since the fixture's run would use its own console.
    const int status = analyse(args, library, host);

    EXPECT_EQ(status, 0);
    // The final pass goes through the job in order and its times are 0.00, so here the exact
    // sequence can be compared. Lines from a prediction are compared without times and in whatever
    // order they came.
    if (c.finished.front().ends_with("0.00 seconds")) {
      EXPECT_EQ(finished, c.finished);
    } else {
      EXPECT_THAT(masked(finished), ::testing::UnorderedElementsAreArray(c.finished));
    }
    // The host has moved the results away, so a file found here would have been written after its
    // line, by the retry or the final pass.
    EXPECT_TRUE(test::names_in(out).empty()) << "nothing was written after its completion line";
    if (!c.retried.empty()) {
      ASSERT_EQ(library.state.calls.size(), 2u);
      EXPECT_EQ(library.state.calls[1].inputs, c.retried);
    }
  }
}

TEST_F(AnalyseTest, SettingsNoPredictionTakesAreRefusedBeforeTheModelLoads) {
  recordings("rec", 2);
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*set)(Options&);
    const char* problem;
  };
  // 15000 is an allowed frequency but no allowed fmin: fmax can't be above 15000, and fmin has to
  // be less than fmax.
  const Case cases[] = {
      {"fmin 15000", [](Options& a) { a.fmin = 15000; },
       "band-pass frequencies must be in [0, 15000] with fmin < fmax"},
      {"fmin 20000", [](Options& a) { a.fmin = 20000; },
       "band-pass frequencies must be in [0, 15000] with fmin < fmax"},
      {"fmax 20000", [](Options& a) { a.fmax = 20000; },
       "band-pass frequencies must be in [0, 15000] with fmin < fmax"},
      {"speed 0", [](Options& a) { a.audio_speed = 0; }, "speed must be in [0.01, 100]"},
      {"speed 1000", [](Options& a) { a.audio_speed = 1000; }, "speed must be in [0.01, 100]"},
      {"min_conf NaN", [](Options& a) { a.min_conf = std::nan(""); }, "default_confidence_threshold is NaN"},
  };
  for (const auto& c : cases) {
    Options args = folder_job();
    c.set(args);
    FakeLibrary library;

    const Outcome outcome = run(args, library);

    // Refused settings are explained by analyse and give status 1; they don't leave it as an
    // exception.
    EXPECT_EQ(outcome.status, 1) << c.what << outcome.failure;
    EXPECT_THAT(outcome.lines, ElementsAre("Found 2 files to analyze",
                                           "BirdNET V3.0 stopped: invalid prediction "
                                           "settings: " +
                                               std::string(c.problem)))
        << c.what;
    // Checking first spares the user a large download that could not have led to a result.
    EXPECT_EQ(library.state.acoustic_loads, 0) << c.what;
  }
}

TEST_F(AnalyseTest, FileListWinsOverInputAndKeepsDuplicates) {
  touch("rec/a.wav");
  touch("rec/b.wav");
  // The third line is the first one in another spelling, and the missing file stands between them.
  // b.wav is not listed, so it would show up if the input folder were read as well.
  touch("list.txt", "rec/a.wav\nmissing.wav\n./rec//a.wav\n");
  Options args = folder_job();
  args.file_list = "list.txt";

  const Outcome outcome = run(args);

  EXPECT_EQ(outcome.status, 0) << outcome.failure;
  // Missing entries are reported while the list is read, before the count, and are not part of it.
  EXPECT_THAT(masked(outcome.lines), ElementsAre("Not found, skipped: missing.wav", "Found 2 files to analyze", LOADING,
                                                 "Finished rec/a.wav in T seconds", "Finished rec/a.wav in T seconds"));
  ASSERT_EQ(library_.state.calls.size(), 1u);
  // The second spelling is reduced to the same path, but the recording stays in the job twice and
  // is analysed twice.
  EXPECT_THAT(library_.state.calls[0].inputs, ElementsAre("rec/a.wav", "rec/a.wav"));
}

TEST_F(AnalyseTest, FailuresBeforeThePredictionLeaveTheCommandUnexplained) {
  recordings("rec", 1);
  {
    SCOPED_TRACE("output folder is a file");
    touch("taken");
    // "taken" is a regular file, so no folder can be created below it.
    const Outcome outcome = run(folder_job("rec", "taken/out"));
    // The exception reaches the caller, and nothing is printed about it here.
    EXPECT_FALSE(outcome.failure.empty());
    EXPECT_THAT(outcome.lines, ElementsAre());
  }
  {
    SCOPED_TRACE("file list missing");
    Options args = folder_job("rec", "out_list");
    args.file_list = "no-such-list.txt";
    const Outcome outcome = run(args);
    EXPECT_FALSE(outcome.failure.empty());
    EXPECT_THAT(outcome.lines, ElementsAre());
    EXPECT_TRUE(fs::is_directory("out_list")) << "the output folder comes before gathering";
  }
  {
    SCOPED_TRACE("model fails to load");
    // The fake throws this text when the model is loaded, which comes after gathering, so two
    // lines have been printed by then.
    library_.state.acoustic_load_failure = "no model files";
    const Outcome outcome = run(folder_job("rec", "out_load"));
    EXPECT_EQ(outcome.failure, "no model files");
    EXPECT_THAT(outcome.lines, ElementsAre("Found 1 files to analyze", LOADING));
  }
  // The three jobs share library_, so one check covers them: none of them got as far as a
  // prediction.
  EXPECT_TRUE(library_.state.calls.empty());
}

}  // namespace
}  // namespace korvel::bn3
