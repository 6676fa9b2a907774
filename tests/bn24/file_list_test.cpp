/*
 * Checks the path from a list's raw text to the recordings kept from it: path normalisation,
 * splitting and decoding, reading from disk, then selection against the file system. The first
 * steps are tested on strings alone; the last two use relative names, so they run inside a scratch
 * working directory.
 */
#include "bn24/file_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace fs = std::filesystem;
using korvel::bn24::normalise_lexically;
using korvel::bn24::parse_file_list;
using korvel::bn24::read_file_list;
using korvel::bn24::select_recordings;
using korvel::test::write_file;

namespace {

struct Case {
  std::string input;
  std::string expected;
};

// A scratch folder that is the working directory while the test runs.
struct InScratch {
  // Members are destroyed in reverse order, so cwd must stay declared after dir: it needs the
  // folder to exist for its whole life.
  korvel::test::ScratchDir dir{"bn24-test"};
  korvel::test::WorkingDirectory cwd{dir.path()};
};

}  // namespace

TEST(Bn24FileList, NormalisesByTheTextAlone) {
  // In a/../../b the first .. cancels a and the second has nothing left to cancel, so it stays:
  // ../b. Under a root it is dropped instead. Exactly two leading slashes are kept, three or more
  // become one.
  const std::vector<Case> cases = {
      {"rec/x.wav", "rec/x.wav"},
      {"./rec//x.wav", "rec/x.wav"},
      {"rec/./x.wav/", "rec/x.wav"},
      {"a/b/../c", "a/c"},
      {"a/b/../..", "."},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"//host/share//x", "//host/share/x"},
      {"//a/../..", "//"},
      {"///a", "/a"},
      {"////", "/"},
      {"//", "//"},
      {".", "."},
      {"./", "."},
      {"", "."},
      {"...", "..."},
      {"a/.hidden/..x", "a/.hidden/..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_lexically(c.input), c.expected) << c.input;
}

TEST(Bn24FileList, SplitsLinesTrimsAndNormalises) {
  // The leading BOM goes, the lone CR ends ./b//c.wav, and the line holding only a no-break space
  // counts as blank.
  EXPECT_EQ(parse_file_list("\xEF\xBB\xBF a.wav \r\n\r\n./b//c.wav\rd/\n \u00a0\n../e.wav"),
            (std::vector<std::string>{"a.wav", "b/c.wav", "d", "../e.wav"}));
  EXPECT_EQ(parse_file_list("x.wav\nx.wav\n"), (std::vector<std::string>{"x.wav", "x.wav"}));
  EXPECT_EQ(parse_file_list(""), std::vector<std::string>{});
  EXPECT_EQ(parse_file_list("\xEF\xBB\xBF"), std::vector<std::string>{});
  // Only LF, CR LF and CR end a line; other separators are white space.
  EXPECT_EQ(parse_file_list("a\u2028b\x0c"), std::vector<std::string>{"a\u2028b"});
  // A second BOM is content.
  EXPECT_EQ(parse_file_list("\xEF\xBB\xBF\xEF\xBB\xBF"
                            "a"),
            std::vector<std::string>{"\ufeffa"});
}

TEST(Bn24FileList, RejectsInvalidUtf8) {
  // In order: a byte that never occurs in UTF-8, an overlong slash, a surrogate, a sequence cut
  // short and a code point above U+10FFFF.
  for (const std::string text : {"a\xff.wav", "\xc0\xaf", "\xed\xa0\x80", "ok\n\xe2\x82", "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(parse_file_list(text), std::runtime_error) << text;
  }
}

TEST(Bn24FileList, NamesTheListWhenItCannotBeRead) {
  InScratch scratch;
  fs::create_directory("folder");
  // The parser is given only the text, so for this file the name in the message has to come from
  // read_file_list.
  write_file("bad.txt", "x\xff\n");
  for (const std::string name : {"missing.txt", "folder", "bad.txt"}) {
    try {
      read_file_list(name);
      ADD_FAILURE() << name << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  write_file("list.txt", "a.wav\n");
  EXPECT_EQ(read_file_list("list.txt"), std::vector<std::string>{"a.wav"});
}

TEST(Bn24FileList, KeepsRegularFilesAndReportsTheRestInOrder) {
  InScratch scratch;
  write_file("a/x.wav", "");
  write_file("b/x.flac", "");
  write_file("c/y.wav", "");
  fs::create_directory("folder.wav");
  fs::create_symlink("c/y.wav", "link.ogg");
  fs::create_symlink("nowhere.wav", "dangling.wav");
  // The explicit length 12 (7 + NUL + 4) keeps the bytes after the NUL; cut there, the entry would
  // wrongly match the existing c/y.wav.
  const std::vector<std::string> entries = {
      "a/x.wav",      "missing.wav", "folder.wav", "link.ogg",
      "dangling.wav", "b/x.flac",    "a/x.wav",    std::string("c/y.wav\0junk", 12),
      "c/y.wav",
  };

  std::vector<std::string> lines;
  const auto files = select_recordings(entries, [&](const std::string& line) { lines.push_back(line); });

  // Repeated entries stay repeated, and a link to a regular file is kept under its own name.
  EXPECT_EQ(files, (std::vector<std::string>{"a/x.wav", "link.ogg", "b/x.flac", "a/x.wav", "c/y.wav"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Not found, skipped: missing.wav",
                       "Not found, skipped: folder.wav",
                       "Not found, skipped: dangling.wav",
                       "Not found, skipped: " + std::string("c/y.wav\0junk", 12),
                   }));
}
