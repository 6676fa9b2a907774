// Where the model files are looked for, how missing ones are downloaded and
// how label files are made from the published tables. The tables of expected
// label texts and folders (model_files_cases.hpp) are checked against the
// Python library itself by model_files_parity_test.cpp.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "download_server.hpp"
#include "model_files_cases.hpp"
#include "model_library/files/labels_text.hpp"
#include "model_library/files/model_files.hpp"
#include "scratch.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;
using korvel::test::LoopbackServer;

using korvel::test::read_file;
using korvel::test::ScratchDir;
using korvel::test::write_file;

// Nothing is created under /data/birdnet here: model_layout works out paths from the root and the
// catalogue alone, so a root that does not exist will do.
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
  // Compared as text, since two fs::path values are equal component by component and would hide a
  // doubled separator.
  for (const auto& [path, text] : expected) EXPECT_EQ(path.string(), text);
  // The taxonomy export looks for the labels table two levels above the model.
  EXPECT_EQ(l.acoustic_model.parent_path().parent_path(), l.acoustic_labels_raw.parent_path());
}

TEST(ModelLayout, RebasedCatalogueKeepsFileNamesAndRecords) {
  // This base ends in a slash and the expected addresses have just one before the file name. The
  // offline test further down passes a base without a trailing slash.
  const Catalogue c = rebased(published_catalogue(), "http://127.0.0.1:8000/files/");
  EXPECT_EQ(c.geo_model.url, "http://127.0.0.1:8000/files/BirdNET+_Geomodel_V3.0.4_Global_14K_FP32.onnx");
  EXPECT_EQ(c.taxonomy.url, "http://127.0.0.1:8000/files/taxonomy_v0.2-Jun2026.csv");
  EXPECT_EQ(c.acoustic_model.size, published_catalogue().acoustic_model.size);
  // The place on disk does not change with the host, so files fetched from a mirror or placed by
  // hand are found under the published catalogue too.
  EXPECT_EQ(model_layout("/r", c).taxonomy, model_layout("/r", published_catalogue()).taxonomy);
}

TEST(AppDataFolder, ReadsBirdnetAppDataAsThePythonLibraryDoes) {
  // app_data_folder() has to be called inside the callback: HOME, BIRDNET_APP_DATA and the working
  // folder are set only while for_each_app_data_case runs it.
  for_each_app_data_case([](const AppDataCase& c) {
    if (c.expected == "error") {
      EXPECT_THROW(app_data_folder(), Error);
    } else {
      // Text again, so leftovers count: with HOME ending in "//", the value "~//models/./x/" must
      // come out as <home>/models/x, without the dot, the doubled slashes or the last slash.
      EXPECT_EQ(app_data_folder().string(), c.expected);
    }
  });
}

// Unset is not the same as empty: the shared table expects the working folder for an empty
// BIRDNET_APP_DATA, while without the variable the folder is built from HOME.
TEST(AppDataFolder, UnsetIsTheUserDataFolder) {
  const ScopedEnv home_env("HOME", "/home/someone");
  const ScopedEnv chosen("BIRDNET_APP_DATA", std::nullopt);
  EXPECT_EQ(app_data_folder(), "/home/someone/.local/share/birdnet");
}

TEST(ReadLabels, ReadsAsThePythonLibraryDoes) {
  const ScratchDir dir("korvel-files-labels");
  struct Case {
    std::string text;
    std::vector<std::string> labels;
  };
  // White space is stripped from the ends of the whole text, then the text is split into lines,
  // then repeats are dropped with the first one kept. So "One, Two, One" gives two labels, and the
  // no-break space ending the last case disappears. CR, CRLF and U+2028 end a line just as LF
  // does.
  const std::vector<Case> cases = {
      {"A a_One\nB b_Two\n", {"A a_One", "B b_Two"}},
      {" \t A a_One\r\nB b_Two\r\n\r\n", {"A a_One", "B b_Two"}},
      {"A a_One \n B b_Two", {"A a_One ", " B b_Two"}},    // lines are not trimmed one by one
      {"A a_One\n\nB b_Two", {"A a_One", "", "B b_Two"}},  // an inner empty line is a label
      {"A a_One\u2028B b_Two\rC c_Three", {"A a_One", "B b_Two", "C c_Three"}},
      {"A a_One\nB b_Two\nA a_One", {"A a_One", "B b_Two"}},
      {"Émberiza_Ämmer\u00a0", {"Émberiza_Ämmer"}},
  };
  for (const Case& c : cases) {
    // Every case reuses one path, so read_labels must read the file again on each call; a result
    // remembered by path would fail from the second case on.
    write_file(dir / "labels.txt", c.text);
    EXPECT_EQ(read_labels(dir / "labels.txt"), c.labels) << c.text;
  }
  // The second text is only white space, U+3000 included, so nothing is left after stripping and
  // it counts as empty. The third is not valid UTF-8, as the bytes FF and FE never occur in it.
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
  // Seven rows give five labels, in the order of the labels table. Row 4 has no common name and
  // row 5 no scientific name, so both are dropped. The taxonomy's name wins where it has one: its
  // empty entry for Parus major leaves "Great; Tit" standing, and of its two Apus apus rows the
  // later counts.
  EXPECT_EQ(acoustic_labels_text(raw, taxonomy),
            "Turdus merula_Blackbird from taxonomy\nParus major_Great; Tit\nQuoted \"Name\"_Q bird\n"
            "Bubo bubo_Eagle-Owl\nApus apus_Second, swift");
  // An empty taxonomy is accepted, and each label then keeps the common name of its own table.
  EXPECT_EQ(acoustic_labels_text("sci_name;com_name\nA a;One\n", ""), "A a_One");
  // The table is read as the taxonomy export reads it: a byte-order mark
  // never becomes part of the first column's name.
  EXPECT_EQ(acoustic_labels_text("\xEF\xBB\xBFsci_name;com_name\nA a;One\n", ""), "A a_One");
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
  // The taxonomy supplies only the common name. For c3 the label stays "Apus apus", from the
  // labels table, although the common name "Swift Y" comes from a row naming another species. The
  // fourth column of c3 is ignored, and c4 keeps "Eagle-Owl" because its taxonomy row has no
  // common name.
  EXPECT_EQ(geo_labels_text(raw, taxonomy),
            "Turdus merula_Common Blackbird\nParus major_Tit A\nApus apus_Swift Y\nBubo bubo_Eagle-Owl");
  // Unlike the tables with a header, the geo labels table may not have a blank line between its
  // rows: that is an error, not a line to skip.
  EXPECT_THROW(geo_labels_text("c1\tTurdus merula\tBlackbird\n\nc2\tParus major\tGreat Tit\n", taxonomy), Error);
}

// A blank first line is the header of the table, as csv.DictReader takes it,
// so it names no column; blank lines further down are skipped.
TEST(LabelsText, BlankLinesAreReadAsThePythonLibraryReadsThem) {
  // A blank first line has a different effect in each table. In the acoustic labels table it
  // leaves no usable column, so the text is empty and nothing is thrown; in the taxonomy it only
  // loses the better names, and the labels keep their own.
  for (const LabelsCase& c : labels_cases()) {
    SCOPED_TRACE(c.what);
    const std::string ours = c.kind == "acoustic" ? acoustic_labels_text(c.labels_raw, c.taxonomy)
                                                  : geo_labels_text(c.labels_raw, c.taxonomy);
    EXPECT_EQ(ours, c.expected);
  }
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
    // Paired with `files` by index, so both lists must keep the same order: files[3], the geo
    // labels, fills records[3], geo_labels_raw. A new file needs an entry in both.
    RemoteFile* records[] = {&catalogue_.acoustic_model, &catalogue_.acoustic_labels_raw, &catalogue_.geo_model,
                             &catalogue_.geo_labels_raw, &catalogue_.taxonomy};
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& [path, body] = files[i];
      server_.serve(path, {.body = body});
      // The body goes to disk only because sha256_of_file hashes a file, not a string.
      write_file(root_ / "scratch", body);
      *records[i] = {server_.url(path), body.size(), sha256_of_file(root_ / "scratch")};
    }
    // The tests need a root without files: the offline test would report this one as left behind.
    fs::remove(root_ / "scratch");
    // One attempt, so that a test expecting a failed download does not sit through the waits
    // between retries.
    options_.attempts = 1;
    options_.progress = [](const DownloadProgress&) {};
  }

  // Counts requests for the five served paths only; one for another path, such as /not-there.onnx,
  // does not show up here.
  int all_requests() const {
    int n = 0;
    for (const char* path :
         {"/acoustic.onnx", "/acoustic_labels.csv", "/geo.onnx", "/geo_labels.txt", "/taxonomy.csv"}) {
      n += server_.requests(path);
    }
    return n;
  }

  LoopbackServer server_;
  ScratchDir scratch_{"korvel-files"};
  // Initialised from scratch_, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  const fs::path root_ = scratch_.path();
  Catalogue catalogue_;
  DownloadOptions options_;
};

TEST_F(FindFilesTest, MissingFilesAreDownloadedAndLabelsMadeOnce) {
  const ModelLayout layout = model_layout(root_, catalogue_);
  const ModelFiles geo = find_geo_files(root_, catalogue_, options_);
  EXPECT_EQ(geo.model, layout.geo_model);
  EXPECT_EQ(read_file(geo.model), "geo model bytes");
  // The served taxonomy has a row for c2 only, so Parus major gets its name from there and Turdus
  // merula keeps the one in the labels table.
  EXPECT_EQ(read_file(geo.labels), "Turdus merula_Blackbird\nParus major_Great tit (taxonomy)");
  EXPECT_TRUE(fs::exists(layout.geo_labels_raw));
  EXPECT_TRUE(fs::exists(layout.taxonomy));

  const ModelFiles acoustic = find_acoustic_files(root_, catalogue_, options_);
  EXPECT_EQ(read_file(acoustic.model), "acoustic model bytes");
  EXPECT_EQ(read_file(acoustic.labels), "Turdus merula_Blackbird\nParus major_Great tit (taxonomy)");
  EXPECT_TRUE(fs::exists(layout.acoustic_labels_raw)) << "the taxonomy export reads it";
  EXPECT_EQ(server_.requests("/taxonomy.csv"), 1) << "shared by both models";

  // Everything is now in place, so the second round must not send a single request, not even for
  // the tables the labels were made from.
  const int before = all_requests();
  find_geo_files(root_, catalogue_, options_);
  find_acoustic_files(root_, catalogue_, options_);
  EXPECT_EQ(all_requests(), before);
}

TEST_F(FindFilesTest, FilesAlreadyInPlaceAreUsedAsTheyAre) {
  // As the Python library leaves them: its own label files, no tables needed.
  const ModelLayout layout = model_layout(root_, catalogue_);
  // These bytes match neither the size nor the hash in the catalogue (15 bytes here, 20 in the
  // record). A file already in place is taken as it is and not compared with its record.
  write_file(layout.acoustic_model, "placed acoustic");
  write_file(layout.acoustic_labels, "A a_One\n");
  write_file(layout.geo_model, "placed geo");
  write_file(layout.geo_labels, "A a_One\n");
  EXPECT_EQ(find_acoustic_files(root_, catalogue_, options_).model, layout.acoustic_model);
  EXPECT_EQ(find_geo_files(root_, catalogue_, options_).labels, layout.geo_labels);
  EXPECT_EQ(read_file(layout.geo_model), "placed geo");
  // The raw labels tables and the taxonomy are absent, yet they are not fetched: they are needed
  // only to make label files, and those exist.
  EXPECT_EQ(all_requests(), 0);
}

TEST_F(FindFilesTest, FailedDownloadNamesWhereTheFileBelongs) {
  const ModelLayout layout = model_layout(root_, catalogue_);
  // With the labels present no table is wanted, so the model is the one file to fetch and the
  // failure must be about it.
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
  // Nothing may remain under the final name, because the next run would take whatever lies there
  // as a file already in place.
  EXPECT_FALSE(fs::exists(layout.geo_model));
}

TEST_F(FindFilesTest, FirstRunWithoutNetworkNamesEveryMissingFileAtOnce) {
  // ".invalid" never resolves. Retries would wait 5 s, then 10 s.
  const Catalogue offline = rebased(catalogue_, "http://korvel-test.invalid/files");
  // Does not use options_, whose single attempt would hide a retry: the number of attempts is left
  // at its default, and a retry would show up in `notices`.
  LibrarySettings settings{.root = root_, .catalogue = offline};
  settings.download.progress = [](const DownloadProgress&) {};
  std::vector<std::string> notices;
  settings.download.messages = [&](MessageKind, std::string_view line) { notices.emplace_back(line); };
  const ModelKind both[] = {ModelKind::acoustic, ModelKind::geo};
  // Five and not six: three files for the acoustic model and three for the geo model, with the
  // taxonomy shared and counted once.
  ASSERT_EQ(missing_model_files(root_, offline, both).size(), 5u);

  std::string failure;
  try {
    open_library(settings)->prepare(both);
  } catch (const DownloadError& e) {
    failure = e.what();
  }
  ASSERT_FALSE(failure.empty()) << "no failure";
  EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
  EXPECT_NE(failure.find("Could not download 5 model files"), std::string::npos) << failure;
  // Each file must appear with its source, its target and its size, so that the one message is
  // enough to fetch all of them by hand.
  for (const WantedFile& w : model_downloads(root_, offline, both)) {
    for (const std::string& part :
         {w.description + " from " + w.file.url, w.target.string(), std::to_string(w.file.size) + " bytes"}) {
      EXPECT_NE(failure.find(part), std::string::npos) << part << " missing in: " << failure;
    }
  }
  EXPECT_NE(failure.find("Could not resolve host"), std::string::npos) << failure;
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(notices.empty()) << "tried again: " << notices.front();
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    // Folders may stay, and so may files whose names start with a dot; a regular file under any
    // other name fails the test.
    EXPECT_FALSE(entry.is_regular_file() && entry.path().filename().string().front() != '.')
        << "left behind: " << entry.path();
  }
}

TEST_F(FindFilesTest, PlannedDownloadsSkipTablesOnceLabelsExist) {
  const ModelKind both[] = {ModelKind::acoustic, ModelKind::geo};
  const ModelLayout layout = model_layout(root_, catalogue_);
  const auto targets = [&] {
    std::vector<fs::path> paths;
    for (const WantedFile& w : missing_model_files(root_, catalogue_, both)) paths.push_back(w.target);
    return paths;
  };
  // Tables come before the model that needs them, and the taxonomy is listed once, at its first
  // use.
  EXPECT_EQ(targets(), (std::vector<fs::path>{layout.acoustic_labels_raw, layout.taxonomy, layout.acoustic_model,
                                              layout.geo_labels_raw, layout.geo_model}));
  write_file(layout.acoustic_labels, "A a_One\n");
  write_file(layout.geo_model, "placed geo");
  // The acoustic tables are gone now that its labels exist. The taxonomy is still listed, but for
  // the geo labels alone, so it has moved behind the geo labels table.
  EXPECT_EQ(targets(), (std::vector<fs::path>{layout.acoustic_model, layout.geo_labels_raw, layout.taxonomy}));
}

// The model file's problem in words, before ONNX Runtime sees the file.
TEST_F(FindFilesTest, UnusableModelFileIsNamedWithTheReason) {
  const ModelLayout layout = model_layout(root_, catalogue_);
  write_file(layout.geo_labels, "A a_One\n");
  // Opened once, before the model file exists; every load_geo call below must look at the file as
  // it is at that moment.
  const auto library = open_library({.root = root_, .catalogue = catalogue_, .download = options_});
  const auto failure = [&] {
    try {
      library->load_geo("3.0", "onnx");
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("(loaded)");
  };
  write_file(layout.geo_model, "");
  EXPECT_EQ(failure(), "The geo model v3.0 file " + layout.geo_model.string() + " is empty");
  fs::remove(layout.geo_model);
  fs::create_directories(layout.geo_model);
  EXPECT_EQ(failure(), "Cannot read the geo model v3.0 file " + layout.geo_model.string() + ": it is a folder");
  // fs::remove also removes a folder as long as it is empty, which clears the name for the file
  // written next.
  fs::remove(layout.geo_model);

  // Unreadable: checked in a child without the right to override file modes
  // (as root, it takes the "nobody" account).
  write_file(layout.geo_model, "model bytes");
  fs::permissions(layout.geo_model, fs::perms::none);
  fs::permissions(layout.geo_labels, fs::perms::owner_read | fs::perms::others_read);
  // Opens each folder from labels/ up to and including root_ to other accounts. Otherwise the
  // "nobody" account could be stopped at a folder, and the refusal would not come from the mode of
  // the model file.
  for (fs::path p = layout.geo_labels.parent_path(); p != root_.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  // The change of account cannot be undone, so it happens in a child. The child leaves through
  // _exit, which runs no destructors or exit handlers, so the fixture and the test report stay
  // with the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. Exit status 3 means the switch failed, 1 that the message was a different one.
      if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        ::_exit(3);
      }
    }
    const std::string text = failure();
    if (text == "Cannot read the geo model v3.0 file " + layout.geo_model.string() + ": Permission denied") ::_exit(0);
    std::fprintf(stderr, "%s\n", text.c_str());
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED also catches a child ended by a signal. The number printed is the raw wait status,
  // in which Linux keeps the exit code in the second byte: 256 stands for exit 1 and 768 for exit
  // 3.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // An empty, misplaced or unreadable model file is reported and not replaced by a download.
  EXPECT_EQ(server_.requests("/geo.onnx"), 0);
}

TEST(Library, LoadsAGeneratedModelSetPlacedInTheAppDataLayout) {
  const ScratchDir root_dir("korvel-files-library");
  const ScratchDir made_dir("korvel-files-made");
  const fs::path& root = root_dir.path();
  const fs::path& made = made_dir.path();
  const std::string python = std::string("'") + KORVEL_TEST_PYTHON + "' ";
  // Six labels for one model and nine for the other, so mixing up the two label files could not go
  // unnoticed in the species lists below.
  for (const std::string& command :
       {python + "'" + KORVEL_MAKE_MODELS + "' acoustic '" + (made / "a").string() + "' --labels 6",
        python + "'" + KORVEL_GEO_MAKE_MODEL + "' '" + (made / "g").string() + "' --labels 9"}) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The published records name the files; nothing is served, so a file this
  // test forgot to place fails at once instead of reaching a real host.
  LibrarySettings settings{.root = root, .catalogue = rebased(published_catalogue(), "http://127.0.0.1:9")};
  settings.download.attempts = 1;
  const ModelLayout layout = model_layout(root, settings.catalogue);
  for (const auto& [from, to] :
       std::vector<std::pair<fs::path, fs::path>>{{made / "a" / "model.onnx", layout.acoustic_model},
                                                  {made / "a" / "labels.txt", layout.acoustic_labels},
                                                  {made / "g" / "model.onnx", layout.geo_model},
                                                  {made / "g" / "labels.txt", layout.geo_labels}}) {
    // copy_file does not create missing folders, and the root starts out empty.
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
  // The root does not exist, so a version or backend that got past the check would lead to a
  // search for files and not to the expected message.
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
      // Both branches are cast to void because a conditional expression needs one common type,
      // whatever the two load functions return.
      c.geo ? (void)library->load_geo(c.version, c.backend) : (void)library->load_acoustic(c.version, c.backend);
      ADD_FAILURE() << "accepted " << c.version << " " << c.backend;
    } catch (const DownloadError& e) {
      // This handler stands before the one for Error, so that a failed download is not taken for
      // the refusal the test expects.
      ADD_FAILURE() << "looked for files: " << e.what();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvel::model
