#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands.hpp"
#include "fake_library.hpp"
#include "scratch.hpp"
#include "string_console.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using test::FakeLibrary;
using test::read_file;
using test::write_file;

// The acoustic model file lies in <models>/acoustic/, its labels table in <models>/.
class TaxonomyTest : public ::testing::Test {
 protected:
  void SetUp() override { use_models(root_ / "models"); }

  void use_models(const fs::path& models) {
    models_ = models;
    fs::create_directories(models / "acoustic");
    library_.state.acoustic_path = models / "acoustic" / "model.onnx";
  }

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
    EXPECT_EQ(console.take_out() + console.take_err(), "") << "the taxonomy command prints nothing";
    return failure;
  }

  FakeLibrary library_;
  test::ScratchDir scratch_{"bn3-taxonomy"};
  const fs::path root_ = scratch_.path();
  fs::path models_;
};

TEST_F(TaxonomyTest, WritesOneLinePerAcousticLabelWithClassAndGeoFlag) {
  library_.state.acoustic_labels = {"Turdus merula_Eurasian Blackbird", "Parus major_Great Tit_x", "Noctua",
                                    "Strix aluco_", "Unknown sp_Mystery"};
  library_.state.geo_labels = {"Turdus merula_A different common name", "Noctua_Owl"};
  write_file(models_ / "labels_raw-v3.csv",
             "\xEF\xBB\xBFsci_name;com_name;class;order\r\n"
             "Turdus merula;Eurasian Blackbird;Aves;Passeriformes\r\n"
             "\r\n"
             "\"Parus major\";\"Great; \"\"Tit\"\"\";\"Av\"\"es\";x\r\n"
             "Strix aluco;Tawny Owl;Aves;Strigiformes\n"
             "Strix aluco;Tawny Owl;Owls;Strigiformes\n");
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

// Which labels table is found, and how its columns are read: the class each
// case gives "Turdus merula" ("" for none).
TEST_F(TaxonomyTest, ClassesComeFromTheLabelsTableBesideTheModelFolder) {
  library_.state.acoustic_labels = {"Turdus merula_Eurasian Blackbird"};
  const struct {
    const char* what;
    const char* file;  // below the models folder; nullptr: no labels table
    const char* content;
    const char* klass;
  } cases[] = {
      {"no labels table", nullptr, "", ""},
      {"empty table", "labels_raw-a.csv", "", ""},
      {"header only, no sci_name", "labels_raw-a.csv", "name;other\n", ""},
      {"blank lines only", "labels_raw-a.csv", "\r\n\n", ""},
      {"blank line after a BOM, no data rows", "labels_raw-a.csv", "\xEF\xBB\xBF\n", ""},
      {"no class column", "labels_raw-a.csv", "sci_name;com_name\nTurdus merula;Blackbird\n", ""},
      {"columns in any order", "labels_raw-a.csv", "class;sci_name\nAves;Turdus merula\n", "Aves"},
      {"quoted header", "labels_raw-a.csv", "\"sci_name\";\"class\"\n\"Turdus merula\";\"Aves\"\n", "Aves"},
      {"spaces belong to the field", "labels_raw-a.csv", "sci_name;class\nTurdus merula ; Aves\n", ""},
      {"short row", "labels_raw-a.csv", "sci_name;com_name;class\nTurdus merula;Blackbird\n", ""},
      {"lone CR line ends", "labels_raw-a.csv", "sci_name;class\rTurdus merula;Aves\r", "Aves"},
      {"quoted line break", "labels_raw-a.csv", "sci_name;class\nTurdus merula;\"Av\nes\"\n", "Av\nes"},
      {"empty run in the name", "labels_raw-.csv", "sci_name;class\nTurdus merula;Aves\n", "Aves"},
      {"name is case-sensitive", "Labels_raw-a.csv", "sci_name;class\nTurdus merula;Aves\n", ""},
      {"other suffix", "labels_raw-a.csv.bak", "sci_name;class\nTurdus merula;Aves\n", ""},
      {"sub-folders are not searched", "sub/labels_raw-a.csv", "sci_name;class\nTurdus merula;Aves\n", ""},
      {"not beside the model file", "acoustic/labels_raw-a.csv", "sci_name;class\nTurdus merula;Aves\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_models(root_ / ("models" + std::to_string(n++)));
    if (c.file) write_file(models_ / c.file, c.content);
    const fs::path out = root_ / "taxonomy.txt";

    EXPECT_EQ(run(out), "");

    EXPECT_EQ(read_file(out), std::string("Turdus merula~Eurasian Blackbird~") + c.klass + "~0\n");
  }
}

TEST_F(TaxonomyTest, UnreadableLabelsTablesFailBeforeTheExportIsTouched) {
  const struct {
    const char* what;
    const char* content;  // nullptr: the name is a folder
    const char* failure;
  } cases[] = {
      {"invalid UTF-8",
       "sci_name;class\nTurdus merula;Av\xFF"
       "es\n",
       "UTF-8"},
      {"data rows without sci_name", "name;class\nTurdus merula;Aves\n", "sci_name"},
      // The blank first line is the header, as Python's csv.DictReader takes
      // it: it names no column, so the next line is a data row.
      {"blank first line", "\r\nsci_name;class\nTurdus merula;Aves\n", "starts with a blank line"},
      {"a folder of that name", nullptr, "labels_raw-a.csv"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_models(root_ / ("models" + std::to_string(n++)));
    if (c.content) write_file(models_ / "labels_raw-a.csv", c.content);
    else fs::create_directories(models_ / "labels_raw-a.csv");
    const fs::path out = root_ / "taxonomy.txt";
    write_file(out, "kept\n");

    EXPECT_THAT(run(out), ::testing::HasSubstr(c.failure));

    EXPECT_EQ(read_file(out), "kept\n");
  }
}

TEST_F(TaxonomyTest, MissingExportFolderFailsAndIsNotCreated) {
  EXPECT_THAT(run(root_ / "absent" / "taxonomy.txt"), ::testing::HasSubstr("absent"));
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

}  // namespace
}  // namespace korvel::bn3
