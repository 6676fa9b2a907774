// The classes an acoustic model of this library reports: which labels table
// beside the model is found, and how its columns are read.
#include "model_library/files/labels_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scratch.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The model file lies in <models>/acoustic/, its labels table in <models>/.
class LabelsTableTest : public ::testing::Test {
 protected:
  fs::path fresh_models() {
    const fs::path models = scratch_.path() / ("models" + std::to_string(next_++));
    fs::create_directories(models / "acoustic");
    return models;
  }
  static fs::path model_file(const fs::path& models) { return models / "acoustic" / "model.onnx"; }

  test::ScratchDir scratch_{"labels-table"};
  int next_ = 0;
};

TEST_F(LabelsTableTest, ReadsTheClassOfEachScientificName) {
  const fs::path models = fresh_models();
  write_file(models / "labels_raw-v3.csv",
             "\xEF\xBB\xBFsci_name;com_name;class;order\r\n"
             "Turdus merula;Eurasian Blackbird;Aves;Passeriformes\r\n"
             "\r\n"
             "\"Parus major\";\"Great; \"\"Tit\"\"\";\"Av\"\"es\";x\r\n"
             "Strix aluco;Tawny Owl;Aves;Strigiformes\n"
             "Strix aluco;Tawny Owl;Owls;Strigiformes\n");

  const auto classes = species_classes_beside(model_file(models));

  // A later row replaces an earlier one.
  EXPECT_EQ(classes, (std::unordered_map<std::string, std::string>{
                         {"Turdus merula", "Aves"}, {"Parus major", "Av\"es"}, {"Strix aluco", "Owls"}}));
}

// The class each case gives "Turdus merula" ("" for none or no entry).
TEST_F(LabelsTableTest, WhichTableIsFoundAndHowItIsRead) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path models = fresh_models();
    if (c.file) write_file(models / c.file, c.content);

    const auto classes = species_classes_beside(model_file(models));

    const auto found = classes.find("Turdus merula");
    EXPECT_EQ(found == classes.end() ? "" : found->second, c.klass);
  }
}

TEST_F(LabelsTableTest, UnreadableTablesThrow) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path models = fresh_models();
    if (c.content) write_file(models / "labels_raw-a.csv", c.content);
    else fs::create_directories(models / "labels_raw-a.csv");

    try {
      (void)species_classes_beside(model_file(models));
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.failure));
    }
  }
}

}  // namespace
}  // namespace korvel::model
