// The one way paths are tidied and anchored: the model library reports
// recordings by absolute_text, and bn3 finds their results by it.
#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "common/posix_io.hpp"
#include "scratch.hpp"

namespace korvel::common {
namespace {

namespace fs = std::filesystem;

// "a/.." stays because a may be a link, and then its parent isn't the folder that holds a. An
// empty path becomes ".", and blanks are part of a name.
TEST(TidyPath, CollapsesSeparatorsAndDotsButKeepsParentSteps) {
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/./c/", "a/b/c"},
      {"./a", "a"},
      {"a/../b", "a/../b"},
      {"../x", "../x"},
      {"/", "/"},
      {"//x///y", "/x/y"},
      {"/./a/.", "/a"},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a b/ c ", "a b/ c "},
  };
  // Compares the text, since path equality goes by parts and would let "a//b" pass for "a/b".
  for (const auto& [text, tidy] : cases) EXPECT_EQ(tidy_path(text).native(), tidy) << text;
}

TEST(AbsoluteText, AnchorsRelativePathsAndDropsDotPartsWithoutResolving) {
  const korvel::test::ScratchDir scratch("korvel-paths");
  const korvel::test::WorkingDirectory cwd(scratch.path());
  fs::create_directory("real");
  fs::create_directory_symlink("real", "link");
  // Asked of the system after the change of folder, as the scratch path may itself lead through a
  // link.
  const std::string here = fs::current_path().string();
  const std::pair<const char*, std::string> cases[] = {
      {"a.wav", here + "/a.wav"},
      {"./x//y/./a.wav", here + "/x/y/a.wav"},
      {"", here},
      {"link/./x.wav", here + "/link/x.wav"},  // the link is not followed
      {"a/../b.wav", here + "/a/../b.wav"},
      {"/r/../s/a.wav", "/r/../s/a.wav"},
      {"//r/s/", "/r/s"},
      {"/abs//x/../y.wav", "/abs/x/../y.wav"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(absolute_text(path), text) << path;
}

// A bare name gives "." where parent_path would give an empty path.
TEST(FolderOf, IsTheParentOrTheWorkingFolder) {
  EXPECT_EQ(folder_of("a/b.wav"), "a");
  EXPECT_EQ(folder_of("/b.wav"), "/");
  EXPECT_EQ(folder_of("b.wav"), ".");
}

}  // namespace
}  // namespace korvel::common
