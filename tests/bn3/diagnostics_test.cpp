/*
 * Checks how a failure of the BirdNET library becomes the text a user reads. The failure message
 * may name a log file; library_log takes the path from it, reads the file with pauses between
 * attempts, splits it into lines and cuts out the part around the failure, and explain prints the
 * message with that excerpt. The small steps are tested on plain strings, the whole path on real
 * files in a scratch folder. Pauses are passed in as functions, so the tests can count them or do
 * work in them. The last tests cover the line about the machine's memory.
 */
#include "bn3/diagnostics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch.hpp"
#include "string_console.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using test::write_file;

TEST(DiagnosticsFailureMark, MatchesAnyAlternativeAnywhereIgnoringCase) {
  // A mark counts inside a longer word, so "studied" matches through "died". It must otherwise be
  // complete: a second blank in "error during  inference" or the missing "s" of "exceed" is enough
  // for no match.
  const std::pair<const char*, bool> cases[] = {
      {"TRACEBACK (most recent call last):", true},
      {"Worker died", true},
      {"memory exceedsLimit", true},
      {"studied", true},
      {"the worker Encountered An Exception here", true},
      {"on_file CALLBACK RAISED", true},
      {"error during inference", true},
      {"TRACEBAC\u212A", true},  // Kelvin sign: a capital K
      {"error during  inference", false},
      {"exceed", false},
      {"Stack (most recent call last):", false},
      {"", false},
  };
  for (const auto& [line, marked] : cases) EXPECT_EQ(is_failure_marked(line), marked) << line;
}

TEST(DiagnosticsLogReference, FirstOccurrenceShortestPathOnOneLine) {
  // The path runs from the first reference to the nearest ".log", so "/tmp/run.log.1" gives
  // "/tmp/run.log". One blank after the colon belongs to the reference, and a further one stays in
  // the path. At least one character must precede ".log", the words are case-sensitive, and a line
  // end, U+2028 included, breaks the match. A line without a path is passed over for a later one.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"failed; check the logs: /tmp/run.log", "/tmp/run.log"},
      {"check the logs: /tmp/run.log.1 was written", "/tmp/run.log"},
      {"check the logs:  /Users/a b/run.log for details", " /Users/a b/run.log"},
      {"Check the logs: a.log", std::nullopt},
      {"check the logs:\n/tmp/run.log", std::nullopt},
      {"check the logs: /tmp/\nrun.log", std::nullopt},
      {"check the logs: /tmp/run\u2028.log", std::nullopt},
      {"check the logs: .log", std::nullopt},
      {"check the logs: ..log", "..log"},
      {"check the logs: none here\ncheck the logs: /b.log and /c.log", "/b.log"},
      {"check the logs: /a.log; check the logs: /b.log", "/a.log"},
      {"check the logs: check the logs: /x.log", "check the logs: /x.log"},
      {"no reference at all", std::nullopt},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(log_reference(text), path) << text;
}

TEST(DiagnosticsLogLines, SplitsAtEveryBoundaryAndDropsBlankLines) {
  const std::string text =
      "\xEF\xBB\xBF"
      "first  \r\n"
      "second\rthird\nfourth\vfifth\fsixth\x1Cseventh\x1Dnine\x1Eten"
      "\u0085eleven\u2028twelve\u2029thirteen\r\n"
      "   \t\r\n"
      "\u3000\n"
      "  indented\u00A0\t\n"
      "bad \xFF\xC3 bytes\n"
      "unit\x1Fsep\n"
      "\n\n";
  // The byte order mark stays on the first line. Blanks are trimmed at the end of a line but kept
  // at its start, and U+00A0 counts as one. The two bad bytes become one U+FFFD apiece. 0x1F is no
  // line boundary, unlike 0x1C to 0x1E.
  EXPECT_EQ(log_lines(text), (Lines{"\uFEFF"
                                    "first",
                                    "second", "third", "fourth", "fifth", "sixth", "seventh", "nine", "ten", "eleven",
                                    "twelve", "thirteen", "  indented", "bad \uFFFD\uFFFD bytes", "unit\x1Fsep"}));
  EXPECT_TRUE(log_lines("").empty());
  EXPECT_TRUE(log_lines(" \n\r\n\t").empty());
}

// Gives a test a scratch folder, a log inside it and a failure message that names this log, so
// that library_log takes the same route from message to file as in a real failure.
class DiagnosticsLibraryLogTest : public testing::Test {
 protected:
  // A log of `count` lines "line i", with some lines replaced.
  void write_log(int count, const std::vector<std::pair<int, std::string>>& replaced = {}) const {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string line = "line " + std::to_string(i);
      for (const auto& [index, other] : replaced)
        if (index == i) line = other;
      text += line + "\n";
    }
    write_file(log(), text);
  }

  fs::path log() const { return dir_ / "run.log"; }
  // Two blanks after the colon: the second belongs to the capture and is trimmed.
  std::string failure() const { return "it broke; check the logs:  " + log().native() + " for details"; }

  static Lines numbered(int from, int to) {
    Lines out;
    for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
    return out;
  }

  // dir_ is initialised from scratch_, and members are set up in the order of declaration, so
  // these two must not be swapped.
  test::ScratchDir scratch_{"bn3-diagnostics"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(DiagnosticsLibraryLogTest, WindowStartsAtTheFirstMarkedLineThenCutsAtTheStackMarker) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> replaced;
    Lines expected;
  };
  Lines from70 = numbered(71, 100);
  from70.insert(from70.begin(), "Worker died");
  from70[20] = "died again";
  Lines from10 = numbered(11, 25);
  from10.insert(from10.begin(), "Traceback (most recent call last):");
  const Case cases[] = {
      {"no marked line: the last 60", {}, numbered(40, 100)},
      {"first marked line at 70", {{70, "Worker died"}, {90, "died again"}}, from70},
      {"marked at 10, stack at 25",
       {{10, "Traceback (most recent call last):"}, {25, "Stack (most recent call last):"}},
       from10},
      {"stack marker outside the window", {{20, "Stack (most recent call last):"}}, numbered(40, 100)},
      {"indented stack marker is kept",
       {{10, "died"}, {12, "  Stack (most recent call last):"}},
       [] {
         Lines out = numbered(10, 70);
         out[0] = "died";
         out[2] = "  Stack (most recent call last):";
         return out;
       }()},
      {"window opening with the stack marker", {{50, "Stack (most recent call last): died"}}, {}},
  };
  for (const auto& c : cases) {
    write_log(100, c.replaced);
    EXPECT_EQ(library_log(failure()), c.expected) << c.what;
  }
}

TEST_F(DiagnosticsLibraryLogTest, KeepLimitsTheExcerptAndBlankLinesDontCount) {
  write_file(log(), "a\n\n  \nb  \n\r\nc died\n\n\nd\ne\n");
  // Without its blank lines the log is a, b, "c died", d, e. Two lines are kept from the marked
  // one on, not the last two of the file.
  EXPECT_EQ(library_log(failure(), 2), (Lines{"c died", "d"}));
  EXPECT_EQ(library_log(failure(), 60), (Lines{"c died", "d", "e"}));
  write_file(log(), "a\n\n  \nb  \n\r\nc\n");
  // Nothing is marked here, so the limit of 2 takes the end of the log.
  EXPECT_EQ(library_log(failure(), 2), (Lines{"b", "c"}));
}

TEST_F(DiagnosticsLibraryLogTest, NoReferenceMeansNoRead) {
  // The log exists and has lines, so an empty excerpt can come from the missing reference alone:
  // the capital "C" doesn't match.
  write_log(3);
  EXPECT_TRUE(library_log("it broke; Check the logs: " + log().native()).empty());
  EXPECT_TRUE(library_log("").empty());
}

TEST_F(DiagnosticsLibraryLogTest, WaitsForTheLogToAppear) {
  int pauses = 0;
  const auto write_on_third_pause = [&] {
    // The log appears during the third pause, as if another process were still writing it.
    if (++pauses == 3) write_file(log(), "Error during inference\nStack (most recent call last):\n");
  };
  EXPECT_EQ(library_log(failure(), LOG_EXCERPT_LINES, write_on_third_pause), Lines{"Error during inference"});
  // Three reads found nothing and were followed by a pause. The fourth succeeds and adds none.
  EXPECT_EQ(pauses, 3);
}

TEST_F(DiagnosticsLibraryLogTest, GivesUpAfterTwentyPausedReadsOfNothing) {
  fs::create_directory(dir_ / "folder.log");
  write_file(dir_ / "blank.log", "\n  \n\t\r\n");
  // A missing file, a folder and a file of blank lines are treated alike, as a log that has
  // nothing to show yet.
  for (const char* name : {"never.log", "folder.log", "blank.log"}) {
    int pauses = 0;
    const auto count = [&] { ++pauses; };
    EXPECT_TRUE(library_log("check the logs: " + (dir_ / name).native(), LOG_EXCERPT_LINES, count).empty()) << name;
    // The pauses are part of the behaviour: one after each of the reads.
    EXPECT_EQ(pauses, LOG_READ_ATTEMPTS) << name;
  }
}

TEST_F(DiagnosticsLibraryLogTest, ExplainPrintsTheFailureThenTheExcerpt) {
  const auto no_pause = [] {};
  test::StringConsole console;
  write_file(log(),
             "\xEF\xBB\xBF"
             "start\nTraceback: bad \xFF byte  \n\n  detail\nStack (most recent call last):\n");
  explain(console, failure(), no_pause);
  // "start" stands before the first marked line and is dropped together with the byte order mark,
  // and the stack marker ends the excerpt.
  EXPECT_EQ(console.take_out(), "BirdNET V3.0 stopped: " + failure() +
                                    "\n"
                                    "--- from the BirdNET library's own log ---\n"
                                    "Traceback: bad \uFFFD byte\n"
                                    "  detail\n"
                                    "---\n");

  explain(console, "", no_pause);
  explain(console, "plain failure", no_pause);
  // Neither message refers to a log, so the frame lines are left out too. take_out hands over what
  // was printed since its last call, which is why both messages appear together.
  EXPECT_EQ(console.take_out(), "BirdNET V3.0 stopped: \nBirdNET V3.0 stopped: plain failure\n");

  // No line is marked, so the window opens with the stack marker and the excerpt is empty. The
  // frame is not printed around nothing.
  write_file(log(), "Stack (most recent call last):\nmore\n");
  explain(console, "check the logs: " + log().native(), no_pause);
  EXPECT_EQ(console.take_out(), "BirdNET V3.0 stopped: check the logs: " + log().native() + "\n");
}

TEST(DiagnosticsMemoryLine, FormatsBothFiguresInGibibytes) {
  constexpr double unit = 1073741824.0;
  // Exact halves go to the even digit: 16.5 becomes 16 but 15.5 also becomes 16, 0.25 becomes 0.2
  // and 0.75 becomes 0.8.
  EXPECT_EQ(memory_line_from_bytes(16 * unit, 7.297 * unit), "Memory: 16 GB, 7.3 GB free");
  EXPECT_EQ(memory_line_from_bytes(16.5 * unit, 0.25 * unit), "Memory: 16 GB, 0.2 GB free");
  EXPECT_EQ(memory_line_from_bytes(15.5 * unit, 0.75 * unit), "Memory: 16 GB, 0.8 GB free");
  // The kB figures are units of 1024 bytes: 16777216 / 1048576 is 16, and 7651524 / 1048576 is
  // about 7.297. The free figure is MemAvailable, not the 1 kB of MemFree.
  EXPECT_EQ(memory_line_from_meminfo("MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:    7651524 kB\n"),
            "Memory: 16 GB, 7.3 GB free");
}

TEST(DiagnosticsMemoryLine, MissingFiguresGiveTheEmptyText) {
  // One missing or unreadable figure is enough to drop the whole line, and a longer key such as
  // MemTotalX is not taken for MemTotal.
  for (const char* meminfo : {"", "MemTotal: 16777216 kB\n", "MemAvailable: 1 kB\n",
                              "MemTotal: lots kB\nMemAvailable: 1 kB\n", "MemTotalX: 1 kB\nMemAvailable: 1 kB\n"})
    EXPECT_EQ(memory_line_from_meminfo(meminfo), "") << meminfo;
}

TEST(DiagnosticsMemoryLine, ThisMachineHasFigures) {
  const std::string line = memory_line();
  if (!fs::exists("/proc/meminfo")) GTEST_SKIP() << "no /proc here";
  // The figures differ between machines, so just the frame of the line is checked.
  EXPECT_TRUE(line.starts_with("Memory: ") && line.ends_with(" GB free")) << line;
}

}  // namespace
}  // namespace korvel::bn3
