/*
 * Runs the species_list command against a fake library and checks the file it writes, the text it
 * prints and the request it makes. The fake's state works both ways: a test sets the table or
 * failure to answer with, and reads back the recorded calls. Options come from job() and go
 * through run(), which turns an exception into text, so that success and failure are checked
 * alike. The cases cover ordinary files, failures that must keep the old content, and links and
 * pipes that must be written through.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bn3/commands.hpp"
#include "fake_library.hpp"
#include "scratch.hpp"
#include "string_console.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using test::FakeLibrary;
using test::read_file;
using test::write_file;

class SpeciesListTest : public ::testing::Test {
 protected:
  // The last score, 0.04, lies below the threshold of 0.2 that job() sets, yet the tests expect
  // all three rows: the command passes the threshold on and does no filtering itself.
  void SetUp() override {
    library_.state.geo_table.rows = {{"Turdus merula_Eurasian Blackbird", 0.9},
                                     {"Parus major_Great Tit", 0.5},
                                     {"Strix aluco_Waldkauz \xC3\xBC", 0.04}};
  }

  Options job(const fs::path& file, int week = -1) const {
    Options args;
    args.species_list = file.string();
    args.lat = 52.5;
    args.lon = -71.5;
    args.week = week;
    args.sf_thresh = 0.2;
    return args;
  }

  // Runs the command; returns its standard output, and the failure text in `failure`.
  std::string run(const Options& args, int* status = nullptr, std::string* failure = nullptr) {
    // A new console for each run, so counts from earlier runs don't mix in. On an exception status
    // keeps its old value, and failure is written only then, so a caller that reuses either must
    // reset it first.
    test::StringConsole console;
    try {
      const int s = species_list(args, library_, console);
      if (status) *status = s;
    } catch (const std::exception& e) {
      if (failure) *failure = e.what();
    }
    return console.take_out();
  }

  FakeLibrary library_;
  test::ScratchDir scratch_{"bn3-species"};
  const fs::path root_ = scratch_.path();
};

TEST_F(SpeciesListTest, ReplacesTheFileWithOneLinePerSpeciesAndPrintsTheCount) {
  const fs::path file = root_ / "species.txt";
  // Longer than the new list, so leftover text would show. The unnamed stream closes at the end of
  // the statement, before the command runs.
  std::ofstream(file) << "an older, much longer list\nwith lines\nthat must all go\n";
  int status = -1;

  EXPECT_EQ(run(job(file), &status), "3 species\n");

  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file),
            "Turdus merula_Eurasian Blackbird\nParus major_Great Tit\nStrix aluco_Waldkauz \xC3\xBC\n");
  // Stops the test here if there was no call, since the next line takes the first element.
  ASSERT_EQ(library_.state.geo_calls.size(), 1u);
  const auto& call = library_.state.geo_calls[0];
  EXPECT_EQ(call.latitude, 52.5);
  EXPECT_EQ(call.longitude, -71.5);
  EXPECT_EQ(call.min_confidence, 0.2);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(SpeciesListTest, OnlyWeekMinus1MeansNoWeek) {
  // Zero is passed on as a week, and so are -5 and 60: the command itself checks no range.
  const struct {
    int week;
    std::optional<int> passed;
  } cases[] = {{-1, std::nullopt}, {0, 0}, {12, 12}, {-5, -5}, {60, 60}};
  for (const auto& c : cases) {
    Options args = job(root_ / "s.txt", c.week);
    // Zero is a real coordinate and must not be taken for a missing one.
    args.lat = 0.0;
    args.lon = 0.0;
    run(args);
    // Calls pile up over the loop, so the newest is the last.
    const auto& call = library_.state.geo_calls.back();
    EXPECT_EQ(call.week, c.passed) << "week " << c.week;
    EXPECT_EQ(call.latitude, 0.0);
    EXPECT_EQ(call.longitude, 0.0);
  }
}

TEST_F(SpeciesListTest, EmptyTableGivesAnEmptyFileAndZeroSpecies) {
  library_.state.geo_table.rows.clear();
  const fs::path file = root_ / "species.txt";
  std::ofstream(file) << "old\n";
  EXPECT_EQ(run(job(file)), "0 species\n");
  EXPECT_EQ(read_file(file), "");
}

TEST_F(SpeciesListTest, FailuresPrintNothingAndLeaveTheFileAlone) {
  const fs::path file = root_ / "species.txt";
  std::ofstream(file) << "kept\n";
  std::string failure;

  library_.state.geo_failure = "geo model broke";
  EXPECT_EQ(run(job(file), nullptr, &failure), "");
  EXPECT_EQ(failure, "geo model broke");
  EXPECT_EQ(read_file(file), "kept\n");

  // A missing folder is found out only once the model has answered, and is
  // not created.
  library_.state.geo_failure.reset();
  failure.clear();
  const fs::path elsewhere = root_ / "no-such-folder" / "species.txt";
  EXPECT_EQ(run(job(elsewhere), nullptr, &failure), "");
  EXPECT_THAT(failure, ::testing::HasSubstr("no-such-folder"));
  // One call from the failing model and one from this run, which shows that the model was asked
  // before the folder was missed.
  EXPECT_EQ(library_.state.geo_calls.size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "no-such-folder"));
}

TEST_F(SpeciesListTest, LinksAndSpecialFilesAreWrittenThroughNotReplaced) {
  const fs::path target = root_ / "real.txt";
  const fs::path link = root_ / "link.txt";
  std::ofstream(target) << "old\n";
  // An unusual mode, so that a new file put in the target's place would probably differ from it.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(target, link);

  EXPECT_EQ(run(job(link)), "3 species\n");

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_THAT(read_file(target), ::testing::StartsWith("Turdus merula_Eurasian Blackbird\n"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A pipe (like a device) can't be renamed over: it is written as it is.
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader must be open first, because opening a pipe for writing normally waits for one.
  // O_NONBLOCK lets this open return without a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(run(job(fifo)), "3 species\n");
  // Zeroed, and read with one byte to spare, so the text always ends in a null.
  char buffer[256] = {};
  EXPECT_GT(::read(reader, buffer, sizeof buffer - 1), 0);
  ::close(reader);
  EXPECT_THAT(std::string(buffer), ::testing::StartsWith("Turdus merula_Eurasian Blackbird\n"));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace korvel::bn3
