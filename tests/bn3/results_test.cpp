/*
 * Checks how detection results become CSV files, from the bottom up: first the splitting of a
 * label, then direct calls of write_rows, then whole model results sent through a ResultRecorder.
 * The fixtures build on each other, and a single sweep and folder-sync object serves the writes of
 * a test. The recorder tests note the last completion time, run the callback, and then compare the
 * printed text, the moved clock and the bytes on disk. That order matters, because the expected
 * completion line is computed from the clock value before the call and the one after it.
 */
#include "bn3/results.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bn3_shared/fixed_point.hpp"
#include "bn3_shared/inputs.hpp"
#include "common/utf8.hpp"
#include "descriptor_shortage.hpp"
#include "scratch.hpp"
#include "string_console.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;

// Ends in CR LF like the records, so a result without rows is exactly this line and nothing more.
constexpr const char* HEADER_LINE = "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n";
// As a confidence it means "no number"; it is unequal even to itself, so it can't be found by
// comparison.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using test::read_file;
using test::write_file;

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
  // A directory iterator gives names in no fixed order, so without the sort the comparisons with
  // literal lists could fail at random.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a scratch folder of its own, plus the two objects that write_rows and the
// recorder take by name. A test that writes several times passes the same two each time, so state
// they keep carries over from one write to the next.
class ResultsTest : public testing::Test {
 protected:
  test::ScratchDir scratch_{"bn3-results"};
  // Must stay below scratch_: members are initialised in the order they are declared, and this one
  // reads the folder's path.
  const fs::path dir_ = scratch_.path();
  common::StaleSweep sweep_;
  common::FolderSync synced_;
};

TEST(ResultsSplitLabel, SplitsAtTheFirstUnderscore) {
  struct Case {
    const char* label;
    const char* latin;
    const char* common;
  };
  // Only the first underscore cuts, so "A_B_C" keeps "B_C" as its common name. A missing or empty
  // common name is filled with the Latin one ("A" and "A_" both give A, A), but an empty Latin
  // name stays empty ("_B").
  const Case cases[] = {
      {"A_B", "A", "B"},
      {"A_B_C", "A", "B_C"},
      {"A", "A", "A"},
      {"A_", "A", "A"},
      {"_B", "", "B"},
      {"", "", ""},
      {"Turdus merula_Eurasian Blackbird", "Turdus merula", "Eurasian Blackbird"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_label(c.label), std::make_pair(std::string(c.latin), std::string(c.common))) << c.label;
}

TEST_F(ResultsTest, WritesQuotedRecordsWithCrLf) {
  // A comma, a double quote, CR or LF each force quotes around a field, and inner quotes are
  // doubled. Spaces at the ends, single quotes and non-ASCII letters don't, and an empty field
  // leaves nothing between its commas.
  const std::vector<DetectionRow> rows = {
      {"0.0", "3.0", "Turdus merula", "Blackbird, Eurasian", "0.8432", "dawn.wav", "birdnet_v3.0"},
      {"1.5", "4.5", "say \"hi\"", "", "1.0000", "a\"b.wav", "m"},
      {"x\ry", "x\ny", "x\r\ny", "\u00E9t\u00E9", "'single'", " spaced ", ""},
  };
  const fs::path path = dir_ / "dawn.BirdNET.results.csv";
  write_rows(path, rows, sweep_, synced_);
  EXPECT_EQ(read_file(path), std::string(HEADER_LINE) +
                                 "0.0,3.0,Turdus merula,\"Blackbird, Eurasian\",0.8432,dawn.wav,birdnet_v3.0\r\n"
                                 "1.5,4.5,\"say \"\"hi\"\"\",,1.0000,\"a\"\"b.wav\",m\r\n"
                                 "\"x\ry\",\"x\ny\",\"x\r\ny\",\u00E9t\u00E9,'single', spaced ,\r\n");
  EXPECT_FALSE(fs::exists(dir_ / "dawn.BirdNET.results.tmp"));

  // The same path again without rows: the header alone must remain, with no tail of the longer
  // first content.
  write_rows(path, {}, sweep_, synced_);
  EXPECT_EQ(read_file(path), HEADER_LINE) << "an existing result is replaced whole";
}

TEST_F(ResultsTest, WritesThroughATemporaryFileOfItsOwnNeverThroughAPlantedLink) {
  // What earlier versions left at the one temporary name they used: a file
  // goes, a folder is no obstacle; a link there is neither followed nor
  // removed.
  write_file(dir_ / "dawn.BirdNET.results.tmp", std::string(5000, 'x'));
  fs::create_directory(dir_ / "dusk.BirdNET.results.tmp");
  write_file(dir_ / "victim.txt", "victim");
  fs::create_directory(dir_ / "out");
  // The target is relative to the link's own folder, so from out/ it names the victim.txt written
  // just above.
  fs::create_symlink("../victim.txt", dir_ / "out" / "a.BirdNET.results.tmp");

  for (const fs::path& path :
       {dir_ / "dawn.BirdNET.results.csv", dir_ / "dusk.BirdNET.results.csv", dir_ / "out" / "a.BirdNET.results.csv"}) {
    write_rows(path, {}, sweep_, synced_);
    EXPECT_EQ(read_file(path), HEADER_LINE) << path;
    EXPECT_FALSE(fs::is_symlink(path)) << path;
  }
  EXPECT_FALSE(fs::exists(dir_ / "dawn.BirdNET.results.tmp"));
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "victim");
  EXPECT_EQ(fs::read_symlink(dir_ / "out" / "a.BirdNET.results.tmp"), "../victim.txt");
  // Exactly two names: the new result and the old link. A temporary file left by the write itself
  // would show up here as a third.
  EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"a.BirdNET.results.csv", "a.BirdNET.results.tmp"}));
}

TEST_F(ResultsTest, FailedWritesRaiseAndLeaveTheOldFileAlone) {
  write_file(dir_ / "file", "x");
  fs::create_directory(dir_ / "c.BirdNET.results.csv");
  // Each path fails for a different reason. In the last one the name has 236 + 20 = 256 bytes, one
  // more than the usual limit of 255 for a file name.
  const std::pair<const char*, fs::path> cases[] = {
      {"missing folder", dir_ / "absent" / "a.BirdNET.results.csv"},
      {"output folder is a file", dir_ / "file" / "a.BirdNET.results.csv"},
      {"result name taken by a folder", dir_ / "c.BirdNET.results.csv"},
      {"name too long", dir_ / (std::string(236, 'l') + ".BirdNET.results.csv")},
  };
  for (const auto& [what, path] : cases)
    EXPECT_THROW(write_rows(path, {}, sweep_, synced_), fs::filesystem_error) << what;
  EXPECT_TRUE(fs::is_directory(dir_ / "c.BirdNET.results.csv"));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"c.BirdNET.results.csv", "file"})) << "no temporary file stays";
}

TEST_F(ResultsTest, FolderWithoutWritePermissionRaises) {
  // Permission bits don't stop root, so the expected exception would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  write_file(dir_ / "a.BirdNET.results.csv", "old\r\n");
  // Read and execute still let names be listed and opened, but creating or renaming an entry needs
  // write permission on the folder.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(write_rows(dir_ / "a.BirdNET.results.csv", {}, sweep_, synced_), fs::filesystem_error);
  // Given back at once, since entries can't be removed from the folder without it either.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read_file(dir_ / "a.BirdNET.results.csv"), "old\r\n");
}

TEST_F(ResultsTest, WriteFailingHalfWayLeavesTheOldFileAlone) {
  const fs::path path = dir_ / "dawn.BirdNET.results.csv";
  const std::string old = "old content\r\n";
  write_file(path, old);
  // One record is 158 bytes here, so 200 of them make 31,600 bytes, against the 4,096 allowed
  // below.
  std::vector<DetectionRow> rows(200, DetectionRow{"0.0", "3.0", "Turdus merula", "Blackbird", "0.5000",
                                                   std::string(100, 'f') + ".wav", "birdnet_v3.0"});
  // The child may write 4 KiB per file; the rows need far more, as on a full disk.
  const auto write_limited = [&] {
    // By default this signal ends the process. Ignored, it lets the write past the limit fail with
    // an error code, which can then surface as an exception.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_rows(path, rows, sweep_, synced_);
    } catch (const fs::filesystem_error&) {
      // Exit code 3 stands for the expected exception and 0 for a write that went through. _Exit
      // runs no destructors or exit handlers, so whatever tidying the parent sees was done by
      // write_rows.
      std::_Exit(3);
    }
    std::_Exit(0);
  };
  // The statement runs in a child process, so the file size limit and the ignored signal never
  // reach the other tests. The parent then inspects the same folder.
  EXPECT_EXIT(write_limited(), testing::ExitedWithCode(3), "");
  EXPECT_EQ(read_file(path), old);
  EXPECT_FALSE(fs::exists(dir_ / "dawn.BirdNET.results.tmp")) << "no partial file is left behind";
}

// A small world of recordings for the completion callback.
class ResultsOnFileTest : public ResultsTest {
 protected:
  // The output folder is made before the recorder that writes into it. The recordings are only
  // names, one relative, one absolute and one with a non-ASCII letter; no audio file is created
  // for them.
  void SetUp() override {
    ResultsTest::SetUp();
    out_ = dir_ / "out";
    fs::create_directory(out_);
    recorder_.emplace(out_, console_, sweep_, synced_);
    for (const fs::path& rec : {fs::path("rec/dawn.WAV"), dir_ / "abs/dusk.flac", fs::path("rec/\u00C4rger.mp3")})
      recorder_->add_recording(rec);
    // Puts the last completion 100 seconds back, so the first result after it moves the clock by a
    // clear amount and reports about 100 seconds.
    recorder_->restart_clock(wall_clock_seconds() - 100.0);
  }

  // Runs the callback as the prediction gets it; returns what it printed.
  std::string call(const model::FileResult& res) {
    // Throws away what earlier calls printed, so the returned text belongs to this result alone.
    console_.take_out();
    recorder_->callback()(res);
    return console_.take_out();
  }

  double last() const { return recorder_->last_completion(); }

  // The completion line for the call that moved `last` from `before`.
  std::string finished(const std::string& src, double before) const {
    // Takes the seconds from the recorder's own clock, so no real time has to be guessed. Call it
    // only after the callback has run; earlier, the difference would be zero.
    return "Finished " + src + " in " + fixed_point(last() - before, 2) + " seconds\n";
  }

  // Windows are three seconds long: a start of 2.25 gives an end of 5.25.
  static model::Detection row(std::string input, double start, std::string species, double confidence) {
    return {std::move(input), start, start + 3.0, std::move(species), confidence};
  }

  fs::path out_;
  test::StringConsole console_;
  // Optional because it needs out_, which is set only in SetUp. As the last member it is destroyed
  // before the console and the fixture's other objects.
  std::optional<ResultRecorder> recorder_;
};

TEST_F(ResultsOnFileTest, WritesDetectionRowsAndTheCompletionLine) {
  // The model reports an absolute path, though the recording was added as a relative one; the
  // completion line must show it as it was added.
  const std::string reported = absolute_text("rec/dawn.WAV");
  model::FileResult res;
  // The values probe rounding: 0.84316 becomes 0.8432 and 0.99996 becomes 1.0000. The times 2.25
  // and 5.25 are exact ties in binary and go to the even digit, 2.2 and 5.2.
  res.table.rows = {row(reported, 0.0, "Turdus merula_Eurasian Blackbird", 0.84316),
                    row(reported, 2.25, "Parus major_Great Tit", 0.99996), row(reported, 4.5, "Strix_", 0.1),
                    row(reported, 4.5, "Anas_Duck, Mallard", 0.05)};
  const double before = last();
  const std::string printed = call(res);
  EXPECT_GT(last(), before);
  EXPECT_EQ(printed, finished("rec/dawn.WAV", before));
  EXPECT_EQ(read_file(out_ / "dawn.BirdNET.results.csv"),
            std::string(HEADER_LINE) +
                "0.0,3.0,Turdus merula,Eurasian Blackbird,0.8432,dawn.WAV,birdnet_v3.0\r\n"
                "2.2,5.2,Parus major,Great Tit,1.0000,dawn.WAV,birdnet_v3.0\r\n"
                "4.5,7.5,Strix,Strix,0.1000,dawn.WAV,birdnet_v3.0\r\n"
                "4.5,7.5,Anas,\"Duck, Mallard\",0.0500,dawn.WAV,birdnet_v3.0\r\n");
}

TEST_F(ResultsOnFileTest, FileNameThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "d" is
  // one. The byte FF never occurs in valid UTF-8.
  const fs::path rec =
      "rec/b\xFF"
      "d.wav";
  recorder_->add_recording(rec);
  model::FileResult res;
  res.table.rows = {row(absolute_text(rec), 0.0, "Parus major_Great Tit", 0.5)};
  call(res);
  // The result file's name keeps the raw byte; only the text inside the CSV gets the replacement
  // character.
  EXPECT_EQ(read_file(out_ / "b\xFF"
                             "d.BirdNET.results.csv"),
            std::string(HEADER_LINE) + "0.0,3.0,Parus major,Great Tit,0.5000,b\uFFFDd.wav,birdnet_v3.0\r\n");
}

TEST_F(ResultsOnFileTest, FindsTheRecordingByInputThenByNameThenThroughInputs) {
  struct Case {
    const char* what;
    std::vector<std::string> row_inputs;  // one table row each
    std::vector<std::string> inputs;
    std::string src;
  };
  const std::string dusk = (dir_ / "abs/dusk.flac").native();
  // A row's input is tried first, by path and then by file name without regard to case, also for
  // non-ASCII letters. The listed inputs help when the table is empty or its input matches
  // nothing, and there too an unknown entry is passed over for the next.
  const Case cases[] = {
      {"reported elsewhere, other letter case", {"/moved/DAWN.wav"}, {}, "rec/dawn.WAV"},
      {"non-ASCII letter case", {"/x/\u00E4RGER.MP3"}, {}, "rec/\u00C4rger.mp3"},
      {"absolute key", {dusk}, {}, dusk},
      {"empty table, listed input", {}, {"/nowhere/x.wav", dusk}, dusk},
      {"unknown row input, listed input", {"/nowhere/x.wav"}, {"rec/../dawn.wav"}, "rec/dawn.WAV"},
  };
  for (const auto& c : cases) {
    model::FileResult res;
    for (const auto& input : c.row_inputs) res.table.rows.push_back(row(input, 0.0, "A_B", 0.5));
    res.inputs = c.inputs;
    const double before = last();
    const std::string printed = call(res);
    EXPECT_EQ(printed, finished(c.src, before)) << c.what;
    const fs::path written = result_name(out_, c.src);
    // The File column carries the name of the recording that was found, not the reported one:
    // "/moved/DAWN.wav" is written as dawn.WAV.
    const std::string name = fs::path(c.src).filename().native();
    EXPECT_EQ(read_file(written), std::string(HEADER_LINE) +
                                      (c.row_inputs.empty() ? "" : "0.0,3.0,A,B,0.5000," + name + ",birdnet_v3.0\r\n"))
        << c.what;
    // Several cases lead to the same result name, so a file left from one could hide a missing
    // write in the next.
    fs::remove(written);
  }
}

TEST_F(ResultsOnFileTest, AResultOfNoRecordingIsDroppedSilently) {
  model::FileResult res;
  res.table.rows = {row("/elsewhere/unknown.wav", 0.0, "A_B", 0.5)};
  // An empty input must not match a recording either.
  res.inputs = {"/elsewhere/unknown.wav", ""};
  const double before = last();
  EXPECT_EQ(call(res), "");
  EXPECT_EQ(last(), before);
  EXPECT_TRUE(fs::is_empty(out_));
}

// A window not scored is a row without a species and a NaN confidence; a
// species without a number in a scored window gets no row and no count.
TEST_F(ResultsOnFileTest, UnscoredWindowsAreCountedByDistinctStartTime) {
  const std::string reported = absolute_text("rec/dawn.WAV");
  model::FileResult res;
  // Windows are told apart by start time: 0.0, 0.0 again and -0.0 are one, 6.0 is the second,
  // which makes 2. At 3.0 the NaN and infinite confidences are dropped, and only the row with 0.25
  // is written.
  res.table.rows = {row(reported, 0.0, "", NaN),    row(reported, 0.0, "", NaN),
                    row(reported, -0.0, "", NaN),   row(reported, 3.0, "A_B", 0.25),
                    row(reported, 3.0, "C_D", NaN), row(reported, 3.0, "E_F", std::numeric_limits<double>::infinity()),
                    row(reported, 6.0, "", NaN)};
  double before = last();
  std::string printed = call(res);
  EXPECT_EQ(printed, "dawn.WAV: 2 window(s) of digital silence, not scored\n" + finished("rec/dawn.WAV", before));
  EXPECT_EQ(read_file(out_ / "dawn.BirdNET.results.csv"),
            std::string(HEADER_LINE) + "3.0,6.0,A,B,0.2500,dawn.WAV,birdnet_v3.0\r\n");

  res.table.rows = {row(reported, 0.0, "", NaN), row(reported, 0.0, "", NaN)};
  before = last();
  printed = call(res);
  EXPECT_EQ(printed, "dawn.WAV: 1 window(s) of digital silence, not scored\n" + finished("rec/dawn.WAV", before));
  EXPECT_EQ(read_file(out_ / "dawn.BirdNET.results.csv"), HEADER_LINE);
}

// Unlike a failed write, which is reported and survived, an error while the rows are turned into
// text reaches the caller.
TEST_F(ResultsOnFileTest, FailuresPropagateBeforeAnyLineAndKeepLast) {
  const std::string reported = absolute_text("rec/dawn.WAV");
  struct Case {
    const char* what;
    double start;
  };
  const Case cases[] = {
      {"no fixed-point form", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    model::FileResult res;
    // The unscored row comes first on purpose: its silence line must not be printed before the
    // other row has failed.
    res.table.rows = {row(reported, c.start, "", NaN), row(reported, c.start, "A_B", 0.5)};
    const double before = last();
    EXPECT_ANY_THROW(recorder_->on_file(res)) << c.what;
    EXPECT_EQ(console_.take_out(), "") << c.what;
    EXPECT_EQ(last(), before) << c.what;
    EXPECT_FALSE(fs::exists(out_ / "dawn.BirdNET.results.csv")) << c.what;
  }
}

TEST_F(ResultsOnFileTest, ResultThatCantBeWrittenIsReportedAndTheCallReturns) {
  // The recording fails alone: a line names it and the reason, the library
  // goes on with the next one, and the driver learns of it through
  // `unwritten`. `last` keeps its value, as no completion line was printed.
  const fs::path long_name = "rec/" + std::string(236, 'l') + ".wav";
  recorder_->add_recording(long_name);
  struct Case {
    const char* what;
    fs::path recording;
    bool remove_out;
    std::string reason;
  };
  // The order counts: the second case removes the output folder, which stays away until it is made
  // again below. The first recording's own name is short enough at 240 bytes; only its result name
  // reaches 256.
  const Case cases[] = {
      {"result name over 255 bytes", long_name, false, "File name too long"},
      {"output folder gone", "rec/dawn.WAV", true, "No such file or directory"},
  };
  for (const auto& c : cases) {
    if (c.remove_out) fs::remove_all(out_);
    model::FileResult res;
    res.table.rows = {row(absolute_text(c.recording), 0.0, "A_B", 0.5)};
    const double before = last();
    EXPECT_EQ(call(res), "Could not write the result file of " + c.recording.native() + ": " + c.reason + "\n")
        << c.what;
    EXPECT_EQ(last(), before) << c.what;
    EXPECT_TRUE(recorder_->unwritten().contains(c.recording)) << c.what;
  }

  // Written at a later try, the recording is no longer left out.
  fs::create_directory(out_);
  model::FileResult res;
  res.table.rows = {row(absolute_text("rec/dawn.WAV"), 0.0, "A_B", 0.5)};
  call(res);
  // Success takes out only the recording that was written; the one with the long name stays
  // listed.
  EXPECT_EQ(recorder_->unwritten(), Unwritten{long_name});
}

TEST_F(ResultsOnFileTest, AResultWrittenWhileDescriptorsRunOutWaitsForOne) {
  // Readers of other recordings hold descriptors for a moment; a result
  // that can't have one now waits for it, as the readers do, and is written.
  korvel::test::DescriptorShortage shortage;
  model::FileResult res;
  res.table.rows = {row(absolute_text("rec/dawn.WAV"), 0.0, "A_B", 0.5)};
  const double before = last();
  const std::string printed = call(res);
  // Ended before the result is read back, as that needs a descriptor too.
  shortage.end();
  // Confirms that descriptors really ran out; otherwise the checks below would prove nothing about
  // waiting.
  ASSERT_EQ(shortage.why(), EMFILE);
  EXPECT_EQ(printed, finished("rec/dawn.WAV", before));
  EXPECT_TRUE(recorder_->unwritten().empty());
  EXPECT_EQ(read_file(out_ / "dawn.BirdNET.results.csv"),
            std::string(HEADER_LINE) + "0.0,3.0,A,B,0.5000,dawn.WAV,birdnet_v3.0\r\n");
}

TEST_F(ResultsOnFileTest, ControlCharactersInANameNeverSplitTheCompletionLine) {
  // Printed as it is, the name would forge a completion of y.wav; the CSV
  // keeps it as the file system has it.
  const fs::path rec = "rec/x\nFinished y.wav in 1 seconds.wav";
  recorder_->add_recording(rec);
  model::FileResult res;
  res.table.rows = {row(absolute_text(rec), 0.0, "", NaN), row(absolute_text(rec), 3.0, "A_B", 0.5)};
  const double before = last();
  const std::string printed = call(res);
  // Both printed lines show the line break as a backslash and an "n", so each stays a single line.
  EXPECT_EQ(printed, "x\\nFinished y.wav in 1 seconds.wav: 1 window(s) of digital silence, not scored\n" +
                         finished("rec/x\\nFinished y.wav in 1 seconds.wav", before));
  // On disk the name keeps its real line break, and the CSV field is quoted because it contains
  // one.
  EXPECT_EQ(read_file(out_ / "x\nFinished y.wav in 1 seconds.BirdNET.results.csv"),
            std::string(HEADER_LINE) + "3.0,6.0,A,B,0.5000,\"x\nFinished y.wav in 1 seconds.wav\",birdnet_v3.0\r\n");
}

}  // namespace
}  // namespace korvel::bn3
