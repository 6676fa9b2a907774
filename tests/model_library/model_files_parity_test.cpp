// The Python library itself, run live, against the tables that the unit tests
// check our code against (model_files_cases.hpp): a disagreement here means a
// table no longer says what `birdnet` does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model_files_cases.hpp"
#include "scratch.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;
using korvel::test::read_file;
using korvel::test::ScratchDir;
using korvel::test::write_file;

// What Python's pathlib makes of `text` as `birdnet` reads BIRDNET_APP_DATA,
// in this process's environment and working folder; "error" when it raises.
std::vector<std::string> birdnet_app_data(const std::vector<std::optional<std::string>>& values,
                                          const fs::path& scratch) {
  std::string command = std::string("'") + KORVEL_TEST_PYTHON + "' -c '" +
                        "import pathlib, sys\n"
                        "for v in sys.argv[1:]:\n"
                        "  try: print(pathlib.Path(v).expanduser().resolve())\n"
                        "  except RuntimeError: print(\"error\")\n' ";
  for (const auto& v : values) command += "'" + v.value_or("") + "' ";
  command += "> '" + (scratch / "python.txt").string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  std::vector<std::string> lines;
  std::istringstream in(read_file(scratch / "python.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AppDataFolder, PythonReadsBirdnetAppDataAsTheTableSays) {
  for_each_app_data_case([](const AppDataCase& c) {
    const std::vector<std::string> python = birdnet_app_data({c.chosen}, fs::current_path());
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(python[0], c.expected);
  });
}

// en_us.txt as `birdnet` 1.3 generates it from the given tables, by its own
// generator with its inputs pointed at files in `dir`.
std::string birdnet_labels(const fs::path& dir, const std::string& kind, const std::string& labels_raw,
                           const std::string& taxonomy) {
  write_file(dir / "labels_raw", labels_raw);
  write_file(dir / "taxonomy.csv", taxonomy);
  write_file(dir / "generate.py",
             "import pathlib, sys\n"
             "from birdnet.utils.label_manifest import LabelInput\n"
             "from birdnet.acoustic.models.v3_0.model import AcousticDownloaderBaseV3_0\n"
             "from birdnet.geo.models.v3_0.model import GeoDownloaderBaseV3_0\n"
             "kind, labels, taxonomy, out = sys.argv[1:]\n"
             "base = AcousticDownloaderBaseV3_0 if kind == 'acoustic' else GeoDownloaderBaseV3_0\n"
             "class Probe(base):\n"
             "  @classmethod\n"
             "  def _get_lang_dir(cls): return pathlib.Path(out)\n"
             "  @classmethod\n"
             "  def _manifest_inputs(cls):\n"
             "    return {'labels': LabelInput(pathlib.Path(labels), '', 0, ''),\n"
             "            'taxonomy': LabelInput(pathlib.Path(taxonomy), '', 0, '')}\n"
             "Probe._generate_lang_files()\n");
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const std::string command = "BIRDNET_APP_DATA=" + q(dir / "app_data") + " PYTHONDONTWRITEBYTECODE=1 '" +
                              KORVEL_TEST_PYTHON + "' " + q(dir / "generate.py") + " " + kind + " " +
                              q(dir / "labels_raw") + " " + q(dir / "taxonomy.csv") + " " + q(dir / "out");
  if (std::system(command.c_str()) != 0) return "(birdnet failed)";
  const std::string text = read_file(dir / "out" / "en_us.txt");
  fs::remove_all(dir / "out");
  return text;
}

TEST(LabelsText, BirdnetMakesTheLabelTextsTheTableSays) {
  const ScratchDir dir("korvel-files-blank");
  for (const LabelsCase& c : labels_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(birdnet_labels(dir.path(), c.kind, c.labels_raw, c.taxonomy), c.expected);
  }
}

}  // namespace
}  // namespace korvel::model
