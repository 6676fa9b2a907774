/*
 * Runs the input helpers against real files: splitting names, collecting recordings from a file or
 * a folder tree, reading a list file and naming the result. Tests that need the disk share a
 * fixture that makes a fresh folder the working directory; they build their tree first, then call
 * the code with mostly relative paths. Results are compared as text, so both order and spelling
 * count, and messages are read back from a StringConsole.
 */
#include "bn3_shared/inputs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "string_console.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs each test inside a fresh folder, so relative paths stay relative.
class InputsTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // The process id keeps parallel runs apart, and the test name does so for tests within one
    // run.
    root_ = fs::temp_directory_path() / ("bn3_inputs_" + std::to_string(::getpid()) + "_" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder of the same name, whose files would show up in
    // the listings.
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::current_path(root_);
  }
  void TearDown() override {
    // Must come before the removal: once the working directory is gone, current_path() in the next
    // SetUp would fail.
    fs::current_path(previous_);
    std::error_code ec;
    // Without its permissions back, rm could not empty this folder. Few tests create it, so the
    // error_code overload keeps a missing one from throwing.
    fs::permissions(root_ / "tree" / "locked", fs::perms::owner_all, ec);
    // rm copes with trees deeper than PATH_MAX, which remove_all does not.
    const std::string command = "rm -rf '" + root_.native() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << root_;
  }

  // Creates missing parent folders and replaces existing content. A bare name has an empty parent
  // path, so "." stands in for it. Binary mode keeps line ends and NUL bytes as given.
  static void touch(const fs::path& path, const std::string& content = "") {
    fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Comparing fs::path values would treat "dir//notes.txt" and "dir/notes.txt" as equal, so the
  // native text is compared instead.
  static std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.native());
    return out;
  }

  fs::path previous_;
  fs::path root_;
  test::StringConsole console_;
};

using Strings = std::vector<std::string>;

// The suffix starts at the last dot, unless that dot is the first or last character; then the
// whole name is the stem. So "a..b" splits into "a." and ".b", while "take." stays whole.
TEST(InputsNameParts, SuffixAndStemOfTheLastComponent) {
  struct Case {
    const char* name;
    const char* suffix;
    const char* stem;
  };
  const Case cases[] = {
      {"dawn.WAV", ".WAV", "dawn"},
      {"site1.2024.flac", ".flac", "site1.2024"},
      {".hidden.wav", ".wav", ".hidden"},
      {".wav", "", ".wav"},
      {"take.", "", "take."},
      {"README", "", "README"},
      {"a..b", ".b", "a."},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_suffix(c.name), c.suffix) << c.name;
    EXPECT_EQ(name_stem(c.name), c.stem) << c.name;
  }
}

// The suffix and "._" filters of the folder walk don't apply to a file named directly. Its path is
// tidied, but a link keeps its own name rather than its target's.
TEST_F(InputsTest, ANamedFileIsTheWholeListWhateverItsName) {
  touch("dir/notes.txt");
  touch("dir/._x.wav");
  EXPECT_EQ(texts(collect_audio("dir//notes.txt", console_)), Strings{"dir/notes.txt"});
  EXPECT_EQ(texts(collect_audio("./dir/._x.wav", console_)), Strings{"dir/._x.wav"});
  fs::create_symlink("dir/notes.txt", "linked.txt");
  EXPECT_EQ(texts(collect_audio("linked.txt", console_)), Strings{"linked.txt"});
}

TEST_F(InputsTest, WalkKeepsAudioSuffixesOnlyAndDropsResourceForks) {
  for (const char* name : {"A.WAV", "b.Mp3", "c.aifc", "._d.wav", "e.wav.bak", ".wav", "f.m4a", "g.OPUS", "h.aif",
                           "i.Aiff", "j.flac", "k.ogg", "take.", ".hidden.wav"})
    touch(fs::path("tree") / name);
  // Folder names are not filtered: x.wav is entered rather than listed, and ._sub is entered
  // although the "._" file inside it is dropped.
  fs::create_directories("tree/x.wav");
  touch("tree/x.wav/in.flac");
  touch("tree/._sub/._inner.wav");
  touch("tree/._sub/kept.wav");
  EXPECT_EQ(texts(collect_audio("tree", console_)),
            (Strings{"tree/._sub/kept.wav", "tree/.hidden.wav", "tree/A.WAV", "tree/b.Mp3", "tree/g.OPUS", "tree/h.aif",
                     "tree/i.Aiff", "tree/j.flac", "tree/k.ogg", "tree/x.wav/in.flac"}));
}

// "B" sorts before "a", and U+00E9 after "z". The component "a" is a prefix of "a b.wav", so all
// of folder a comes first; then space, "-" and "." order the three files whose names start with
// "a".
TEST_F(InputsTest, WalkSortsComponentByComponentInCodePointOrder) {
  for (const char* name : {"rec/a b.wav", "rec/a/x.wav", "rec/B.wav", "rec/a.wav", "rec/a/z/y.wav", "rec/\xC3\xA9.wav",
                           "rec/z.wav", "rec/a-1.wav"})
    touch(name);
  // A plain text sort would put "a b.wav" and "a-1.wav" before "a/x.wav".
  EXPECT_EQ(texts(collect_audio("./rec/", console_)),
            (Strings{"rec/B.wav", "rec/a/x.wav", "rec/a/z/y.wav", "rec/a b.wav", "rec/a-1.wav", "rec/a.wav",
                     "rec/z.wav", "rec/\xC3\xA9.wav"}));
}

TEST_F(InputsTest, WalkFollowsFolderLinksWithoutLoopingAndKeepsDanglingLinks) {
  touch("outside/o.wav");
  touch("tree/sub/s.wav");
  // A link's target is resolved from the folder holding the link, so this one leads out of tree.
  fs::create_directory_symlink("../outside", "tree/linked");
  fs::create_directory_symlink("..", "tree/sub/up");           // back into its own ancestry
  fs::create_directory_symlink("../../tree", "tree/sub/top");  // the same, by another name
  fs::create_symlink("self.wav", "tree/self.wav");             // resolves to nothing, like a dangling link
  fs::create_symlink("nowhere.wav", "tree/gone.wav");
  fs::create_symlink("sub/s.wav", "tree/file_link.wav");
  EXPECT_EQ(texts(collect_audio("tree", console_)),
            (Strings{"tree/file_link.wav", "tree/gone.wav", "tree/linked/o.wav", "tree/self.wav", "tree/sub/s.wav"}));
}

TEST_F(InputsTest, WalkListsAFolderReachedTwiceOnceUnderItsFirstPath) {
  touch("tree/real/r.wav");
  touch("tree/zeta/z.wav");
  fs::create_directory_symlink("real", "tree/twin");
  fs::create_directory_symlink("zeta", "tree/alpha");  // the link's name comes first
  // Links sort by their own names: alpha comes before zeta and claims z.wav, while real comes
  // before twin and keeps r.wav. An absolute input gives absolute results.
  EXPECT_EQ(texts(collect_audio(root_ / "tree", console_)),
            (Strings{(root_ / "tree/alpha/z.wav").native(), (root_ / "tree/real/r.wav").native()}));
}

TEST_F(InputsTest, WalkOfATreeOfLinksThatNeverLoopsVisitsEachFolderOnce) {
  // L0 ... L17, each holding two links to the next: 2^17 paths lead to L17.
  constexpr int LEVELS = 18;
  for (int k = 0; k < LEVELS; ++k) fs::create_directory("L" + std::to_string(k));
  for (int k = 0; k + 1 < LEVELS; ++k) {
    const std::string next = "../L" + std::to_string(k + 1);
    fs::create_directory_symlink(next, "L" + std::to_string(k) + "/a");
    fs::create_directory_symlink(next, "L" + std::to_string(k) + "/b");
  }
  touch("L17/deep.wav");
  // Checking only for loops would list deep.wav 131072 times, once per path. Remembering visited
  // folders leaves one path, through the "a" links because they sort before "b".
  EXPECT_EQ(texts(collect_audio("L0", console_)), Strings{"L0/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/deep.wav"});
}

TEST_F(InputsTest, WalkOfNothingUsableIsEmpty) {
  fs::create_directory("empty");
  fs::create_symlink("missing", "dangling");
  fs::create_directory("fifo_dir");
  ASSERT_EQ(::mkfifo("fifo_dir/pipe.wav", 0600), 0);
  EXPECT_TRUE(collect_audio("does/not/exist", console_).empty());
  EXPECT_TRUE(collect_audio("empty", console_).empty());
  EXPECT_TRUE(collect_audio("dangling", console_).empty());
  EXPECT_TRUE(collect_audio("fifo_dir/pipe.wav", console_).empty()) << "a named pipe is neither a file nor a folder";
  EXPECT_EQ(texts(collect_audio("fifo_dir", console_)), Strings{"fifo_dir/pipe.wav"})
      << "the walk does not test entries";
  // Opening a pipe for reading blocks until a writer appears, so a reader given this path would
  // hang.
  EXPECT_FALSE(is_readable_kind("fifo_dir/pipe.wav")) << "but no reader is given it";
  EXPECT_EQ(console_.take_err(), "") << "a missing input is no folder left out";
}

TEST_F(InputsTest, WalkPassesOverFoldersWhosePathIsTooLong) {
  // Folders nested beyond PATH_MAX can't be opened by their path, even by root.
  touch("tree/a.wav");
  // Goes down one folder at a time, because the full path will be too long for a single call.
  ASSERT_EQ(::chdir("tree"), 0);
  // Each level adds 201 bytes with its slash, so 25 levels make 5025, beyond Linux's PATH_MAX of
  // 4096, while a single name stays within the usual limit of 255.
  const std::string name(200, 'd');
  for (int level = 0; level < 25; ++level) {
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(name.c_str()), 0);
  }
  touch("deep.wav");
  fs::current_path(root_);
  EXPECT_EQ(texts(collect_audio("tree", console_)), Strings{"tree/a.wav"});
  const std::string err = console_.take_err();
  // Only the start and end are checked, since the folder named in between depends on where the
  // limit is reached.
  EXPECT_TRUE(err.starts_with("Note: could not list tree/" + name + "/")) << err;
  EXPECT_TRUE(err.ends_with(": File name too long; its recordings are not analysed\n")) << err;
}

TEST_F(InputsTest, WalkPassesOverFoldersThatCantBeListed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  touch("tree/a.wav");
  touch("tree/locked/hidden.wav");
  // Comes after the files are made, as nothing could be created in the folder afterwards.
  fs::permissions("tree/locked", fs::perms::none);
  EXPECT_EQ(texts(collect_audio("tree", console_)), Strings{"tree/a.wav"});
  EXPECT_EQ(console_.take_err(),
            "Note: could not list tree/locked: Permission denied; its recordings are not analysed\n");
}

TEST_F(InputsTest, FileListKeepsFileOrderAndReportsWhatIsMissing) {
  touch("a.wav");
  touch("sub/b.flac");
  touch("notes.txt");
  touch("sp.wav ");  // a name that really ends in a space can't be listed
  fs::create_directory("folder.wav");
  // Mixes a leading byte order mark, all three line ends and blank lines. Whitespace around an
  // entry is trimmed, U+00A0, U+3000 and U+2003 included, but U+200B and a later U+FEFF stay part
  // of the name.
  touch("list.txt",
        "\xEF\xBB\xBF"
        "a.wav\r\n"
        "\r\n"
        "   ./sub//b.flac\t\r"
        "missing.wav\n"
        "\u00A0\u3000notes.txt\u2003\n"
        "  \t \n"
        "folder.wav\r\n"
        "a.wav\n"
        "sp.wav \n"
        "~/a.wav\n"
        "\u200Ba.wav\n"
        "\uFEFFa.wav\n"
        "sub/b.flac");
  test::StringConsole console;
  const auto files = read_file_list("list.txt", console);
  // Entries are reported trimmed and in list order. A folder counts as not found, and "~" is not
  // expanded.
  EXPECT_EQ(console.take_out(),
            "Not found, skipped: missing.wav\n"
            "Not found, skipped: folder.wav\n"
            "Not found, skipped: sp.wav\n"
            "Not found, skipped: ~/a.wav\n"
            "Not found, skipped: \u200Ba.wav\n"
            "Not found, skipped: \uFEFFa.wav\n");
  // Duplicates are kept, and notes.txt passes because a list, like a directly named file, is not
  // filtered by suffix.
  EXPECT_EQ(texts(files), (Strings{"a.wav", "sub/b.flac", "notes.txt", "a.wav", "sub/b.flac"}));
}

TEST_F(InputsTest, FileListEntryWithANulByteNamesNoFile) {
  touch("a.wav");
  // The s suffix keeps the bytes after the NUL; a plain literal would end at a.wav, which exists
  // and would be found.
  touch("list.txt", "a.wav\0junk\n"s);
  test::StringConsole console;
  EXPECT_TRUE(read_file_list("list.txt", console).empty());
  // The NUL reaches the console escaped, as every control character does.
  EXPECT_EQ(console.take_out(), "Not found, skipped: a.wav\\x00junk\n");
}

TEST_F(InputsTest, FileListOfMissingEntriesOnlyIsEmpty) {
  touch("list.txt", "x.wav\ny.wav\n");
  test::StringConsole console;
  EXPECT_TRUE(read_file_list("list.txt", console).empty());
  EXPECT_EQ(console.take_out(), "Not found, skipped: x.wav\nNot found, skipped: y.wav\n");
}

TEST_F(InputsTest, BadFileListsFailWithTheirNameAndPrintNothing) {
  touch("a.wav");
  // The missing entry precedes the bad bytes, so a reader that reported while decoding would print
  // before failing. \xC3 needs a continuation byte, which "(" is not.
  touch("bad.txt", "missing.wav\na.wav\n\xC3(\n");
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids.
  touch("surrogate.txt", "a.wav\n\xED\xA0\x80.wav\n");
  fs::create_directory("folder.txt");
  for (const char* list : {"bad.txt", "surrogate.txt", "folder.txt", "absent.txt"}) {
    test::StringConsole console;
    try {
      read_file_list(list, console);
      ADD_FAILURE() << list << " was read";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(list), std::string::npos) << e.what();
    }
    EXPECT_EQ(console.take_out(), "") << list;
  }
}

// The recording's folder and suffix leave no trace, so a/rec.wav and b/rec.flac share one result
// name. "take." has no suffix and keeps its dot, hence the double dot.
TEST(InputsResultName, StemOfTheFileNameInTheOutputFolder) {
  struct Case {
    const char* out_dir;
    const char* audio;
    const char* result;
  };
  const Case cases[] = {
      {"/out", "/data/A/dawn.wav", "/out/dawn.BirdNET.results.csv"},
      {"out", "x/site1.2024.flac", "out/site1.2024.BirdNET.results.csv"},
      {"out", "a/rec.wav", "out/rec.BirdNET.results.csv"},
      {"out", "b/rec.flac", "out/rec.BirdNET.results.csv"},
      {"out", ".hidden.wav", "out/.hidden.BirdNET.results.csv"},
      {"out", "dir.x/README", "out/README.BirdNET.results.csv"},
      {"out/", "take.", "out/take..BirdNET.results.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_name(c.out_dir, c.audio).native(), c.result) << c.audio;
}

}  // namespace
}  // namespace korvel::bn3
