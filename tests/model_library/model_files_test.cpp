// Where the model files are looked for, how missing ones are downloaded and
// how label files are made from the published tables. Expected label texts
// were checked against what `birdnet` 1.3.1 generates from the same tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "download_server.hpp"
#include "model_files.hpp"
#include "scratch.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;
using korvel::testing::LoopbackServer;

using korvel::test::read_file;
using korvel::test::ScratchDir;
using korvel::test::write_file;


// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ModelLayout, PublishedFilesLieWherePythonLibraryPutsThem) {
  const ModelLayout l = model_layout("/data/birdnet", published_catalogue());
  const std::vector<std::pair<fs::path, std::string>> expected = {
      {l.acoustic_model, "/data/birdnet/acoustic-models/v3.0/onnx/model-fp32-999bb627e895.onnx"},
      {l.acoustic_labels, "/data/birdnet/acoustic-models/v3.0/onnx/labels/en_us.txt"},
      {l.acoustic_labels_raw, "/data/birdnet/acoustic-models/v3.0/labels_raw-8124b0ea2d18.csv"},
      {l.geo_model, "/data/birdnet/geo-models/v3.0/onnx/model-fp32-0de81d222c23.onnx"},
      {l.geo_labels, "/data/birdnet/geo-models/v3.0/onnx/labels/en_us.txt"},
      {l.geo_labels_raw, "/data/birdnet/geo-models/v3.0/labels_raw-8250b457e45d.txt"},
      {l.taxonomy, "/data/birdnet/taxonomy-v3/98b27fc4a77c/taxonomy_v0.2-Jun2026.csv"},
  };
  for (const auto& [path, text] : expected) EXPECT_EQ(path.string(), text);
  // The taxonomy export looks for the labels table two levels above the model.
  EXPECT_EQ(l.acoustic_model.parent_path().parent_path(), l.acoustic_labels_raw.parent_path());
}

TEST(ModelLayout, RebasedCatalogueKeepsFileNamesAndRecords) {
  const Catalogue c = rebased(published_catalogue(), "http://127.0.0.1:8000/files/");
  EXPECT_EQ(c.geo_model.url, "http://127.0.0.1:8000/files/BirdNET+_Geomodel_V3.0.4_Global_14K_FP32.onnx");
  EXPECT_EQ(c.taxonomy.url, "http://127.0.0.1:8000/files/taxonomy_v0.2-Jun2026.csv");
  EXPECT_EQ(c.acoustic_model.size, published_catalogue().acoustic_model.size);
  EXPECT_EQ(model_layout("/r", c).taxonomy, model_layout("/r", published_catalogue()).taxonomy);
}

TEST(AppDataFolder, FollowsBirdnetAppDataElseTheUserDataFolder) {
  const ScratchDir home_dir("korvel-files-home");
  const fs::path& home = home_dir.path();
  const ScopedEnv home_env("HOME", home.string());
  struct Case {
    std::optional<std::string> chosen;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, home / ".local/share/birdnet"},
      {"/var/tmp/models", "/var/tmp/models"},
      {"~/models", home / "models"},
      {"relative/models", fs::current_path() / "relative/models"},
      {"/var/tmp/a/../models", "/var/tmp/models"},
  };
  for (const Case& c : cases) {
    const ScopedEnv chosen("BIRDNET_APP_DATA", c.chosen);
    EXPECT_EQ(app_data_folder(), c.expected) << c.chosen.value_or("(unset)");
  }
}

TEST(ReadLabels, ReadsAsThePythonLibraryDoes) {
  const ScratchDir dir("korvel-files-labels");
  struct Case {
    std::string text;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {"A a_One\nB b_Two\n", {"A a_One", "B b_Two"}},
      {" \t A a_One\r\nB b_Two\r\n\r\n", {"A a_One", "B b_Two"}},
      {"A a_One \n B b_Two", {"A a_One ", " B b_Two"}},   // lines are not trimmed one by one
      {"A a_One\n\nB b_Two", {"A a_One", "", "B b_Two"}},  // an inner empty line is a label
      {"A a_One\u2028B b_Two\rC c_Three", {"A a_One", "B b_Two", "C c_Three"}},
      {"A a_One\nB b_Two\nA a_One", {"A a_One", "B b_Two"}},
      {"Émberiza_Ämmer\u00a0", {"Émberiza_Ämmer"}},
  };
  for (const Case& c : cases) {
    write_file(dir / "labels.txt", c.text);
    EXPECT_EQ(read_labels(dir / "labels.txt"), c.labels) << c.text;
  }
  for (const std::string bad : {"", " \n\u3000\n", "A a_\xff\xfe"}) {
    write_file(dir / "labels.txt", bad);
    EXPECT_THROW(read_labels(dir / "labels.txt"), Error) << bad;
  }
  EXPECT_THROW(read_labels(dir / "missing.txt"), Error);
}

TEST(LabelsText, AcousticJoinsOnScientificName) {
  const std::string raw =
      "id;sci_name;com_name;class\r\n1;Turdus merula;Eurasian Blackbird;Aves\r\n"
      "2; Parus major ;\"Great; Tit\";Aves\n3;\"Quoted \"\"Name\"\"\";Q bird;Aves\n\n4;Missing common;;Aves\n"
      "5;;No sci;Aves\n6;Bubo bubo;\u00a0Eagle-Owl\u00a0;Aves\n7;Apus apus;Common Swift;Aves";
  const std::string taxonomy =
      "species_code,sci_name,com_name\nx1,Turdus merula,Blackbird from taxonomy\nx2,Parus major,\n"
      "x3,Apus apus,First swift\nx4,Apus apus,\"Second, swift\"\n";
  EXPECT_EQ(acoustic_labels_text(raw, taxonomy),
            "Turdus merula_Blackbird from taxonomy\nParus major_Great; Tit\nQuoted \"Name\"_Q bird\n"
            "Bubo bubo_Eagle-Owl\nApus apus_Second, swift");
  EXPECT_EQ(acoustic_labels_text("sci_name;com_name\nA a;One\n", ""), "A a_One");
  EXPECT_THROW(acoustic_labels_text("sci_name;com_name\nA a;\xff\n", ""), Error);
}

TEST(LabelsText, GeoJoinsOnSpeciesCode) {
  const std::string raw =
      "c1\tTurdus merula\tBlackbird\r\nc2\tParus major\tGreat Tit\r\nc3\tApus apus\tSwift\textra\n"
      "c4\tBubo bubo\tEagle-Owl";
  // c2 appears twice: the row naming the labels' own species is kept. c3's
  // rows both name other species: the last wins.
  const std::string taxonomy =
      "species_code,sci_name,com_name\nc1,Turdus merula,Common Blackbird\nc2,Parus major,Tit A\n"
      "c2,Other parus,Tit B\nc3,Other apus,Swift X\nc3,Other apus2,Swift Y\n c4 ,Bubo bubo,\n";
  EXPECT_EQ(geo_labels_text(raw, taxonomy),
            "Turdus merula_Common Blackbird\nParus major_Tit A\nApus apus_Swift Y\nBubo bubo_Eagle-Owl");
  EXPECT_THROW(geo_labels_text("c1\tTurdus merula\tBlackbird\n\nc2\tParus major\tGreat Tit\n", taxonomy), Error);
}

// A model set served on loopback: model bytes, labels tables and taxonomy,
// with a catalogue whose records match them.
class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/acoustic.onnx", "acoustic model bytes"},
        {"/acoustic_labels.csv", "sci_name;com_name\nTurdus merula;Blackbird\nParus major;Great Tit\n"},
        {"/geo.onnx", "geo model bytes"},
        {"/geo_labels.txt", "c1\tTurdus merula\tBlackbird\nc2\tParus major\tGreat Tit\n"},
        {"/taxonomy.csv", "species_code,sci_name,com_name\nc2,Parus major,Great tit (taxonomy)\n"},
    };
    RemoteFile* records[] = {&catalogue_.acoustic_model, &catalogue_.acoustic_labels_raw, &catalogue_.geo_model,
                             &catalogue_.geo_labels_raw, &catalogue_.taxonomy};
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [path, body] = files[i];
      server_.serve(path, {.body = body});
      write_file(root_ / "scratch", body);
      *records[i] = {server_.url(path), body.size(), sha256_of_file(root_ / "scratch")};
    }
    fs::remove(root_ / "scratch");
    options_.attempts = 1;
    options_.progress = [](const DownloadProgress&) {};
  }

  int all_requests() const {
    int n = 0;
    for (const char* path : {"/acoustic.onnx", "/acoustic_labels.csv", "/geo.onnx", "/geo_labels.txt", "/taxonomy.csv"}) {
      n += server_.requests(path);
    }
    return n;
  }

  LoopbackServer server_;
  ScratchDir scratch_{"korvel-files"};
  const fs::path root_ = scratch_.path();
  Catalogue catalogue_;
  DownloadOptions options_;
};

TEST_F(FindFilesTest, MissingFilesAreDownloadedAndLabelsMadeOnce) {
  const ModelLayout layout = model_layout(root_, catalogue_);
  const ModelFiles geo = find_geo_files(root_, catalogue_, options_);
  EXPECT_EQ(geo.model, layout.geo_model);
  EXPECT_EQ(read_file(geo.model), "geo model bytes");
  EXPECT_EQ(read_file(geo.labels), "Turdus merula_Blackbird\nParus major_Great tit (taxonomy)");
  EXPECT_TRUE(fs::exists(layout.geo_labels_raw));
  EXPECT_TRUE(fs::exists(layout.taxonomy));

  const ModelFiles acoustic = find_acoustic_files(root_, catalogue_, options_);
  EXPECT_EQ(read_file(acoustic.model), "acoustic model bytes");
  EXPECT_EQ(read_file(acoustic.labels), "Turdus merula_Blackbird\nParus major_Great tit (taxonomy)");
  EXPECT_TRUE(fs::exists(layout.acoustic_labels_raw)) << "the taxonomy export reads it";
  EXPECT_EQ(server_.requests("/taxonomy.csv"), 1) << "shared by both models";

  const int before = all_requests();
  find_geo_files(root_, catalogue_, options_);
  find_acoustic_files(root_, catalogue_, options_);
  EXPECT_EQ(all_requests(), before);
}

TEST_F(FindFilesTest, FilesAlreadyInPlaceAreUsedAsTheyAre) {
  // As the Python library leaves them: its own label files, no tables needed.
  const ModelLayout layout = model_layout(root_, catalogue_);
  write_file(layout.acoustic_model, "placed acoustic");
  write_file(layout.acoustic_labels, "A a_One\n");
  write_file(layout.geo_model, "placed geo");
  write_file(layout.geo_labels, "A a_One\n");
  EXPECT_EQ(find_acoustic_files(root_, catalogue_, options_).model, layout.acoustic_model);
  EXPECT_EQ(find_geo_files(root_, catalogue_, options_).labels, layout.geo_labels);
  EXPECT_EQ(read_file(layout.geo_model), "placed geo");
  EXPECT_EQ(all_requests(), 0);
}

TEST_F(FindFilesTest, FailedDownloadNamesWhereTheFileBelongs) {
  const ModelLayout layout = model_layout(root_, catalogue_);
  write_file(layout.geo_labels, "A a_One\n");
  Catalogue gone = catalogue_;
  gone.geo_model.url = server_.url("/not-there.onnx");
  try {
    find_geo_files(root_, gone, options_);
    FAIL() << "no failure";
  } catch (const DownloadError& e) {
    const std::string line = e.what();
    EXPECT_NE(line.find("geo model v3.0"), std::string::npos) << line;
    EXPECT_NE(line.find(layout.geo_model.string()), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(layout.geo_model));
}

TEST(Library, LoadsAGeneratedModelSetPlacedInTheAppDataLayout) {
  const ScratchDir root_dir("korvel-files-library");
  const ScratchDir made_dir("korvel-files-made");
  const fs::path& root = root_dir.path();
  const fs::path& made = made_dir.path();
  const std::string python = std::string("'") + KORVEL_TEST_PYTHON + "' ";
  for (const std::string& command : {python + "'" + KORVEL_MAKE_MODELS + "' acoustic '" + (made / "a").string() + "' --labels 6",
                                     python + "'" + KORVEL_GEO_MAKE_MODEL + "' '" + (made / "g").string() + "' --labels 9"}) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The published records name the files; nothing is served, so a file this
  // test forgot to place fails at once instead of reaching a real host.
  LibrarySettings settings{.root = root, .catalogue = rebased(published_catalogue(), "http://127.0.0.1:9")};
  settings.download.attempts = 1;
  const ModelLayout layout = model_layout(root, settings.catalogue);
  for (const auto& [from, to] : std::vector<std::pair<fs::path, fs::path>>{
           {made / "a" / "model.onnx", layout.acoustic_model},
           {made / "a" / "labels.txt", layout.acoustic_labels},
           {made / "g" / "model.onnx", layout.geo_model},
           {made / "g" / "labels.txt", layout.geo_labels}}) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
  }
  const auto library = open_library(settings);
  const auto acoustic = library->load_acoustic("3.0", "onnx");
  EXPECT_EQ(acoustic->model_path(), layout.acoustic_model);
  EXPECT_EQ(acoustic->species_list(), read_labels(made / "a" / "labels.txt"));
  const auto geo = library->load_geo("3.0", "onnx");
  EXPECT_EQ(geo->model_path(), layout.geo_model);
  EXPECT_EQ(geo->species_list(), read_labels(made / "g" / "labels.txt"));
}

TEST(Library, RefusesOtherVersionsAndBackendsBeforeLookingForFiles) {
  const auto library = open_library(LibrarySettings{.root = "/nonexistent/korvel"});
  struct Case {
    bool geo;
    std::string version, backend, message;
  };
  for (const Case& c : std::vector<Case>{{false, "2.4", "onnx", "acoustic model version: 2.4"},
                                         {true, "3.1", "onnx", "geo model version: 3.1"},
                                         {false, "3.0", "tf", "acoustic model backend: tf"},
                                         {true, "3.0", "", "geo model backend: "}}) {
    try {
      c.geo ? (void)library->load_geo(c.version, c.backend) : (void)library->load_acoustic(c.version, c.backend);
      ADD_FAILURE() << "accepted " << c.version << " " << c.backend;
    } catch (const DownloadError& e) {
      ADD_FAILURE() << "looked for files: " << e.what();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvel::model
