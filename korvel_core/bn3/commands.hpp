// The three commands of bn3. Each takes the parsed options and returns the
// process's exit status; the model library and the console are passed in so
// tests can substitute them.
#pragma once

#include <functional>

#include "bn3/recording_output.hpp"
#include "bn3_shared/console.hpp"
#include "bn3_shared/options.hpp"
#include "model_library.hpp"

namespace korvel::bn3 {

int analyse(const Options& args, model::Library& library, const Console& console);

// What an analysis job writes for each recording and asks of the model
// besides its scores. bn3's analysis writes the result CSV alone.
struct AnalysisJob {
  RecordingOutputs outputs;
  model::AcousticOutputs wanted;
  // Called once the model is loaded, before any recording is read: it may
  // learn what the outputs' contents need of the model, or throw to refuse it.
  std::function<void(const model::AcousticModel& model)> on_model_loaded{};
};
AnalysisJob bn3_analysis();

// `analyse` for any job: the same gathering, skipping (a recording is
// finished when every output is there), retry and final pass.
int analyse_job(const Options& args, const AnalysisJob& job, model::Library& library, const Console& console);
int species_list(const Options& args, model::Library& library, const Console& console);
int taxonomy(const Options& args, model::Library& library, const Console& console);

}  // namespace korvel::bn3
