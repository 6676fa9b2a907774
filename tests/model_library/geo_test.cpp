// The geo model on a generated model (geo_make_model.py): load checks, the
// year-round aggregate, the threshold, row order and refused inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model_library.hpp"
#include "model_library/files/labels_text.hpp"
#include "model_library/files/model_files.hpp"
#include "scratch.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

using korvel::test::ScratchDir;

class GeoTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since generating a model means starting Python.
  // The tests only read the files, so they can share them.
  static void SetUpTestSuite() {
    dir_.emplace("korvel-geo");
    // The single quotes keep paths with spaces in one piece for the shell. The 30 labels are
    // counted on below, in the row counts and in "has 30 outputs", and the fixed seed keeps the
    // scores the same from run to run.
    const std::string command = std::string("'") + KORVEL_TEST_PYTHON + "' '" + KORVEL_GEO_MAKE_MODEL + "' '" +
                                dir_->path().string() + "' --labels 30 --seed 5";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Removes the folder when the suite ends instead of leaving it to static destruction.
  static void TearDownTestSuite() { dir_.reset(); }
  static ModelFiles files() { return {*dir_ / "model.onnx", *dir_ / "labels.txt"}; }

  // One generated model serves the whole suite.
  inline static std::optional<ScratchDir> dir_;
};

// Keyed by name, so two results compare equal whatever their row order. Rows with the same name
// would collapse into the last one.
std::map<std::string, double> by_name(const GeoResult& r) {
  std::map<std::string, double> m;
  for (const auto& row : r.to_dataframe().rows) m[row.species_name] = row.confidence;
  return m;
}

TEST_F(GeoTest, LoadsModelAndLabels) {
  const auto geo = load_geo_files(files());
  EXPECT_EQ(geo->species_list(), read_labels(files().labels));
  // The comparison above uses the library's own reader on both sides; the plain count would catch
  // labels lost in it.
  EXPECT_EQ(geo->species_list().size(), 30u);
  EXPECT_EQ(geo->model_path(), files().model);
}

TEST_F(GeoTest, WholeYearKeepsEachSpeciesBestWeek) {
  const auto geo = load_geo_files(files());
  std::map<std::string, double> best;
  for (int week = 1; week <= 48; ++week) {
    for (const auto& [name, score] : by_name(geo->predict(47.1, 8.5, week, 0.0))) {
      // A name seen for the first time starts at 0. Weekly scores of 0.2, 0.7 and 0.4 leave 0.7. A
      // maximum is one of the scores unchanged, so the exact comparison below needs no tolerance.
      best[name] = std::max(best[name], score);
    }
  }
  EXPECT_EQ(by_name(geo->predict(47.1, 8.5, std::nullopt, 0.0)), best);
}

TEST_F(GeoTest, ThresholdLeavesOutLowerScoresAndRowsAreSortedByName) {
  const auto geo = load_geo_files(files());
  const GeoResult all = geo->predict(-12.0, 130.0, 30, 0.0);
  // A threshold of 0 must keep all 30 rows, because the expected lists below are filtered from
  // this table.
  ASSERT_EQ(all.table.size(), 30u);
  for (const double threshold : {0.2, 0.5, 0.8}) {
    const GeoResult kept = geo->predict(-12.0, 130.0, 30, threshold);
    std::vector<std::string> expected;
    for (const auto& row : all.table.rows) {
      // The threshold is inclusive: a score equal to it stays. The filter keeps the table's order,
      // so the comparison checks order as well as content.
      if (row.confidence >= threshold) expected.push_back(row.species_name);
    }
    std::vector<std::string> names;
    for (const auto& row : kept.table.rows) names.push_back(row.species_name);
    EXPECT_EQ(names, expected) << threshold;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << threshold;
    // Without this, a generated model scoring everything above 0.8 would let the test pass with
    // nothing filtered.
    EXPECT_LT(names.size(), all.table.size()) << "threshold " << threshold << " left out nothing";
  }
}

TEST_F(GeoTest, OutOfRangeInputsAreRefusedWithTheirName) {
  const auto geo = load_geo_files(files());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double lat, lon;
    std::optional<int> week;
    double min_confidence;
    std::string message;
  };
  // Each row has one bad value among good ones. NaN needs its own row because it compares false
  // with both limits, so a plain "below or above" check lets it through. For the minimum
  // confidence, 1 is already refused while 0 is allowed.
  const std::vector<Case> cases = {
      {10, 10, 0, 0.03, "Week 0 is out of range"},
      {10, 10, 49, 0.03, "Week 49 is out of range"},
      {10, 10, -1, 0.03, "Week -1 is out of range"},
      {90.5, 10, 1, 0.03, "Latitude 90.5"},
      {nan, 10, 1, 0.03, "Latitude"},
      {10, -180.25, 1, 0.03, "Longitude -180.25"},
      {10, 10, 1, 1.0, "Minimum confidence 1 is out"},
      {10, 10, 1, -0.1, "Minimum confidence -0.1"},
  };
  for (const Case& c : cases) {
    try {
      geo->predict(c.lat, c.lon, c.week, c.min_confidence);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The edges themselves are places and weeks.
  EXPECT_NO_THROW(geo->predict(-90, 180, 48, 0.0));
  // Together with the call above, this covers both ends of latitude, longitude and week.
  EXPECT_NO_THROW(geo->predict(90, -180, 1, 0.0));
}

TEST_F(GeoTest, LoadRefusesMismatchedLabelsAndBrokenModels) {
  const ScratchDir dir("korvel-geo-broken");
  std::ofstream(dir / "short.txt") << "A a_One\nB b_Two\n";
  std::ofstream(dir / "broken.onnx") << "not a model";
  struct Case {
    ModelFiles files;
    std::string message;
  };
  // Each row pairs one bad file with one good one, so the message can only come from the bad one:
  // 2 labels against 30 outputs, an unreadable model, a missing label file.
  for (const Case& c : std::vector<Case>{{{files().model, dir / "short.txt"}, "has 30 outputs"},
                                         {{dir / "broken.onnx", files().labels}, "broken.onnx"},
                                         {{files().model, dir / "missing.txt"}, "missing.txt"}}) {
    try {
      load_geo_files(c.files);
      ADD_FAILURE() << "loaded: " << c.message;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvel::model
