// A scripted stand-in for the model library: each acoustic prediction follows
// a plan (finish some inputs, then fail with a text or return), and every call
// is recorded for the test to inspect.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/paths.hpp"
#include "model_library.hpp"

namespace korvel::test {

// How a finished input is named in the result handed to on_file_complete.
enum class Naming {
  absolute,    // the input made absolute, as the real library does
  as_given,    // the text exactly as passed to predict
  upper_name,  // only the file name, in upper case: found by name alone
  foreign,     // a recording that was never asked for: matches nothing
};

struct PredictPlan {
  // Inputs finished (in order, unreadable ones left out) before the run ends.
  std::size_t finish = std::numeric_limits<std::size_t>::max();
  // Set: predict throws model::Error with this text once `finish` are done.
  std::optional<std::string> fail_with{};
  // Inputs (as passed) that get no completion call and are reported unprocessed.
  std::vector<std::string> unreadable{};
  bool report_unreadable_absolute = false;
  // False: the run result offers no list of unprocessed files at all.
  bool offer_unprocessed = true;
  Naming naming = Naming::absolute;
  // Finish the inputs from the last to the first, as a pool's timing may.
  bool last_first = false;
};

struct PredictCall {
  std::vector<std::string> inputs;
  model::AcousticSettings settings;
};

struct GeoCall {
  double latitude;
  double longitude;
  std::optional<int> week;
  double min_confidence;
};

// Inputs reported as the real library reports them.
using common::absolute_text;

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One detection for `input`, named as `naming` says.
inline model::FileResult result_for(const std::string& input, Naming naming) {
  std::string reported;
  switch (naming) {
    case Naming::absolute:
      reported = absolute_text(input);
      break;
    case Naming::as_given:
      reported = input;
      break;
    case Naming::upper_name:
      reported = upper(std::filesystem::path(input).filename().string());
      break;
    case Naming::foreign:
      reported = "/nowhere/never-asked-for.wav";
      break;
  }
  model::FileResult result;
  result.table.rows.push_back({reported, 0.0, 3.0, "Turdus merula_Eurasian Blackbird", 0.5});
  result.inputs = {reported};
  return result;
}

struct FakeState {
  // Acoustic model
  std::vector<std::string> acoustic_labels = {"Turdus merula_Eurasian Blackbird"};
  std::filesystem::path acoustic_path = "/models/acoustic/model.onnx";
  std::optional<std::string> acoustic_load_failure;
  std::unordered_map<std::string, std::string> acoustic_classes;  // by scientific name
  std::optional<std::string> classes_failure;                     // thrown by species_classes
  std::deque<PredictPlan> plans;                                  // one per predict call; a default plan once used up
  std::vector<PredictCall> calls;
  int acoustic_loads = 0;

  // Geo model
  std::vector<std::string> geo_labels;
  model::GeoTable geo_table;
  std::optional<std::string> geo_failure;  // thrown by predict
  std::vector<GeoCall> geo_calls;
  int geo_loads = 0;
};

class FakeAcoustic : public model::AcousticModel {
 public:
  explicit FakeAcoustic(FakeState& state) : state_(state) {}
  const std::vector<std::string>& species_list() const override { return state_.acoustic_labels; }
  std::filesystem::path model_path() const override { return state_.acoustic_path; }
  std::unordered_map<std::string, std::string> species_classes() const override {
    if (state_.classes_failure) throw model::Error(*state_.classes_failure);
    return state_.acoustic_classes;
  }

  model::RunResult predict(const std::vector<std::string>& inputs, const model::AcousticSettings& settings,
                           const model::FileCallback& on_file_complete) override {
    state_.calls.push_back({inputs, settings});
    PredictPlan plan;
    if (!state_.plans.empty()) {
      plan = std::move(state_.plans.front());
      state_.plans.pop_front();
    }
    const auto unreadable = [&](const std::string& input) {
      return std::find(plan.unreadable.begin(), plan.unreadable.end(), input) != plan.unreadable.end();
    };
    std::size_t finished = 0;
    std::vector<std::string> order = inputs;
    if (plan.last_first) std::reverse(order.begin(), order.end());
    for (const auto& input : order) {
      if (finished >= plan.finish) break;
      if (unreadable(input)) continue;
      on_file_complete(result_for(input, plan.naming));
      ++finished;
    }
    if (plan.fail_with) throw model::Error(*plan.fail_with);

    model::RunResult result;
    if (plan.offer_unprocessed) {
      result.unprocessed_files.emplace();
      for (const auto& input : plan.unreadable) {
        result.unprocessed_files->push_back(plan.report_unreadable_absolute ? absolute_text(input) : input);
      }
    }
    return result;
  }

 private:
  FakeState& state_;
};

class FakeGeo : public model::GeoModel {
 public:
  explicit FakeGeo(FakeState& state) : state_(state) {}
  const std::vector<std::string>& species_list() const override { return state_.geo_labels; }
  std::filesystem::path model_path() const override { return "/models/geo/geo.onnx"; }
  model::GeoResult predict(double latitude, double longitude, std::optional<int> week, double min_confidence) override {
    state_.geo_calls.push_back({latitude, longitude, week, min_confidence});
    if (state_.geo_failure) throw model::Error(*state_.geo_failure);
    return {state_.geo_table};
  }

 private:
  FakeState& state_;
};

class FakeLibrary : public model::Library {
 public:
  FakeState state;

  std::unique_ptr<model::AcousticModel> load_acoustic(std::string_view version, std::string_view backend) override {
    check(version, backend);
    ++state.acoustic_loads;
    if (state.acoustic_load_failure) throw model::Error(*state.acoustic_load_failure);
    return std::make_unique<FakeAcoustic>(state);
  }
  std::unique_ptr<model::GeoModel> load_geo(std::string_view version, std::string_view backend) override {
    check(version, backend);
    ++state.geo_loads;
    return std::make_unique<FakeGeo>(state);
  }

 private:
  static void check(std::string_view version, std::string_view backend) {
    if (version != "3.0" || backend != "onnx") throw model::Error("fake library: unexpected model version or backend");
  }
};

}  // namespace korvel::test
