// The V3.0 geo model: (latitude, longitude, week) in, one occurrence score
// per species out. Its rows, their order and the year-round aggregate follow
// `birdnet` 1.3.1, whose species lists users compare ours with.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "model_library.hpp"
#include "model_library/files/labels_text.hpp"
#include "model_library/files/model_files.hpp"
#include "model_library/runtime/runtime.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFeatures = 3;  // latitude, longitude, week
constexpr int WEEKS = 48;

std::string number(double value) {
  std::string text = std::to_string(value);
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

class OnnxGeoModel final : public GeoModel {
 public:
  OnnxGeoModel(runtime::Session session, std::vector<std::string> labels)
      : session_(std::move(session)), labels_(std::move(labels)) {}

  const std::vector<std::string>& species_list() const override { return labels_; }
  fs::path model_path() const override { return session_.model_path(); }

  GeoResult predict(double latitude, double longitude, std::optional<int> week, double min_confidence) override {
    // Written as "not inside" so that NaN is refused too.
    if (!(latitude >= -90.0 && latitude <= 90.0)) {
      throw Error("Latitude " + number(latitude) + " is out of range: it must lie in [-90, 90]");
    }
    if (!(longitude >= -180.0 && longitude <= 180.0)) {
      throw Error("Longitude " + number(longitude) + " is out of range: it must lie in [-180, 180]");
    }
    if (week && (*week < 1 || *week > WEEKS)) {
      throw Error("Week " + std::to_string(*week) +
                  " is out of range: the geo model takes a week from 1 to 48, or none for the whole year");
    }
    if (!(min_confidence >= 0.0 && min_confidence < 1.0)) {
      throw Error("Minimum confidence " + number(min_confidence) + " is out of range: it must lie in [0, 1)");
    }

    // Without a week the model is asked for every week and each species
    // keeps its highest score of the year.
    std::vector<float> input;
    const int first = week ? *week : 1;
    const int last = week ? *week : WEEKS;
    for (int w = first; w <= last; ++w) {
      input.insert(input.end(), {static_cast<float>(latitude), static_cast<float>(longitude), static_cast<float>(w)});
    }
    const std::int64_t rows = last - first + 1;
    const std::array<std::int64_t, 2> shape{rows, kFeatures};
    const std::vector<float> scores = run(input, shape);

    const std::size_t n = labels_.size();
    std::vector<float> best(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t r = 1; r < static_cast<std::size_t>(rows); ++r) {
      for (std::size_t i = 0; i < n; ++i) {
        const float s = scores[r * n + i];
        // A NaN in any week makes the year's score NaN, as numpy's max does.
        if (std::isnan(s) || s > best[i]) best[i] = std::isnan(best[i]) ? best[i] : s;
      }
    }

    // The comparison is made in float32, as numpy makes it for a float32
    // array; a NaN score is not below the threshold and stays.
    const auto threshold = static_cast<float>(min_confidence);
    GeoResult result;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(best[i] < threshold)) result.table.rows.push_back({labels_[i], static_cast<double>(best[i])});
    }
    std::sort(result.table.rows.begin(), result.table.rows.end(),
              [](const GeoRow& a, const GeoRow& b) { return a.species_name < b.species_name; });
    return result;
  }

  // Scores of `rows` inputs, row-major, each `labels_.size()` long.
  std::vector<float> run(const std::vector<float>& input, const std::array<std::int64_t, 2>& shape) const {
    std::vector<runtime::Tensor> out;
    try {
      out = session_.run(session_.inputs().at(0).name, input, shape, {session_.outputs().at(0).name});
    } catch (const runtime::Error& e) {
      throw Error("The geo model " + session_.model_path().string() + " failed: " + e.what());
    }
    const runtime::Tensor& scores = out.at(0);
    const auto expected = static_cast<std::size_t>(shape[0]) * labels_.size();
    if (scores.shape.size() != 2 || scores.values.size() != expected) {
      throw Error("The geo model " + session_.model_path().string() + " gave " + std::to_string(scores.values.size()) +
                  " scores for " + std::to_string(shape[0]) + " input(s) and " + std::to_string(labels_.size()) +
                  " species");
    }
    return scores.values;
  }

 private:
  runtime::Session session_;
  std::vector<std::string> labels_;
};

}  // namespace

std::unique_ptr<GeoModel> load_geo_files(const ModelFiles& files) {
  std::vector<std::string> labels = read_labels(files.labels);
  const std::string where = files.model.string();
  try {
    runtime::Session session(files.model, runtime::SessionOptions{.intra_op_threads = 1, .inter_op_threads = 1});
    if (session.inputs().empty() || session.outputs().empty()) {
      throw Error("The geo model " + where + " has no input or no output");
    }
    const runtime::TensorInfo& input = session.inputs().front();
    const runtime::TensorInfo& output = session.outputs().front();
    if (input.type != runtime::ElementType::float32 || output.type != runtime::ElementType::float32) {
      throw Error("The geo model " + where + " does not take and give float32 tensors");
    }
    if (input.shape.size() != 2 || (input.shape[1] != -1 && input.shape[1] != kFeatures)) {
      throw Error("The geo model " + where + " does not take [N, 3] inputs (latitude, longitude, week)");
    }
    // The number of species is the output's width, or, where the model
    // leaves it open, what one prediction gives.
    std::int64_t width = output.shape.size() == 2 ? output.shape[1] : -1;
    if (width < 0) {
      const std::array<float, kFeatures> probe{};
      const std::array<std::int64_t, 2> shape{1, kFeatures};
      width = static_cast<std::int64_t>(session.run(input.name, probe, shape, {output.name}).at(0).values.size());
    }
    if (static_cast<std::size_t>(width) != labels.size()) {
      throw Error("The geo model " + where + " has " + std::to_string(width) + " outputs, but its labels " +
                  files.labels.string() + " name " + std::to_string(labels.size()) + " species");
    }
    return std::make_unique<OnnxGeoModel>(std::move(session), std::move(labels));
  } catch (const runtime::Error& e) {
    throw Error("Cannot load the geo model " + where + ": " + e.what());
  }
}

}  // namespace korvel::model
