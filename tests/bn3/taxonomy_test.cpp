/*
 * Runs the taxonomy command in-process against a fake library and checks the file it writes. A
 * test first sets the fake's state, then calls the fixture's run(), which hands back an
 * exception's text instead of letting it escape, so success and failure are both compared as
 * strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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

class TaxonomyTest : public ::testing::Test {
 protected:
  // Runs the command into `out`; returns the failure text, "" on success.
  std::string run(const fs::path& out) {
    test::StringConsole console;
    std::string failure;
    try {
      Options args;
      args.taxonomy = out.string();
      EXPECT_EQ(taxonomy(args, library_, console), 0);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The catch above swallows the exception, so silence is checked for failed runs too.
    EXPECT_EQ(console.take_out() + console.take_err(), "") << "the taxonomy command prints nothing";
    return failure;
  }

  FakeLibrary library_;
  test::ScratchDir scratch_{"bn3-taxonomy"};
  // Members are initialised in declaration order, so this has to stay below scratch_.
  const fs::path root_ = scratch_.path();
};

TEST_F(TaxonomyTest, WritesOneLinePerAcousticLabelWithClassAndGeoFlag) {
  // A label splits at its first underscore: "Parus major_Great Tit_x" keeps "Great Tit_x" as its
  // second field. With nothing after the underscore, or no underscore, the first part is repeated.
  library_.state.acoustic_labels = {"Turdus merula_Eurasian Blackbird", "Parus major_Great Tit_x", "Noctua",
                                    "Strix aluco_", "Unknown sp_Mystery"};
  // The flag compares only the part before the underscore, so a different common name still gives
  // 1.
  library_.state.geo_labels = {"Turdus merula_A different common name", "Noctua_Owl"};
  library_.state.acoustic_classes = {
      {"Turdus merula", "Aves"}, {"Parus major", "Av\"es"}, {"Strix aluco", "Owls"}, {"Not a label", "Aves"}};
  const fs::path out = root_ / "taxonomy.txt";
  write_file(out, "an older, longer export that must not survive in any part\n");

  EXPECT_EQ(run(out), "");

  EXPECT_EQ(read_file(out),
            "Turdus merula~Eurasian Blackbird~Aves~1\n"
            "Parus major~Great Tit_x~Av\"es~0\n"
            "Noctua~Noctua~~1\n"
            "Strix aluco~Strix aluco~Owls~0\n"
            "Unknown sp~Mystery~~0\n");
  EXPECT_EQ(library_.state.acoustic_loads, 1);
  EXPECT_EQ(library_.state.geo_loads, 1);
}

TEST_F(TaxonomyTest, UnreadableClassesFailBeforeTheExportIsTouched) {
  // The older export must survive, so the classes have to be read before the output is opened.
  library_.state.classes_failure = "labels file is not valid UTF-8: /models/labels_raw-a.csv";
  const fs::path out = root_ / "taxonomy.txt";
  write_file(out, "kept\n");

  EXPECT_THAT(run(out), ::testing::HasSubstr("labels file is not valid UTF-8"));

  EXPECT_EQ(read_file(out), "kept\n");
}

TEST_F(TaxonomyTest, MissingExportFolderFailsAndIsNotCreated) {
  EXPECT_THAT(run(root_ / "absent" / "taxonomy.txt"), ::testing::HasSubstr("absent"));
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

}  // namespace
}  // namespace korvel::bn3
