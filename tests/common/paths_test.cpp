// The one way paths are tidied and anchored: the model library reports
// recordings by absolute_text, and bn3 finds their results by it.
#include "paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "posix_io.hpp"
#include "scratch.hpp"

namespace korvel::common {
namespace {

namespace fs = std::filesystem;

TEST(AbsoluteText, AnchorsRelativePathsAndDropsDotPartsWithoutResolving) {
  const korvel::test::ScratchDir scratch("korvel-paths");
  const korvel::test::WorkingDirectory cwd(scratch.path());
  const std::string here = fs::current_path().string();
  EXPECT_EQ(absolute_text("a.wav"), here + "/a.wav");
  EXPECT_EQ(absolute_text("./x//y/./a.wav"), here + "/x/y/a.wav");
  EXPECT_EQ(absolute_text(""), here);
  EXPECT_EQ(absolute_text("/r/../s/a.wav"), "/r/../s/a.wav");
  EXPECT_EQ(absolute_text("//r/s/"), "/r/s");
}

TEST(FolderOf, IsTheParentOrTheWorkingFolder) {
  EXPECT_EQ(folder_of("a/b.wav"), "a");
  EXPECT_EQ(folder_of("/b.wav"), "/");
  EXPECT_EQ(folder_of("b.wav"), ".");
}

}  // namespace
}  // namespace korvel::common
