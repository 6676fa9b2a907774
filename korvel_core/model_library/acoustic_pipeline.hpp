// The reader/worker pipeline of one acoustic run: recordings in, one result
// per finished recording out.
#pragma once

#include <string>
#include <vector>

#include "model_library.hpp"
#include "run_log.hpp"
#include "run_plan.hpp"
#include "runtime.hpp"

namespace korvel::model::acoustic {

// What every worker of a run reads and nobody changes during it.
struct RunModel {
  const runtime::Session& session;
  const std::string& input_name;
  const std::string& scores_name;  // the output with one score per label
  const std::vector<std::string>& labels;
};

// Analyses `inputs` (each named once) with `plan`'s threads and buffers and
// calls `on_file_complete` on this thread for each finished recording.
// Throws Error, naming `log`, when the run fails.
RunResult run_pipeline(const RunModel& model, const std::vector<std::string>& inputs, const AcousticSettings& settings,
                       const RunPlan& plan, RunLog& log, const FileCallback& on_file_complete);

}  // namespace korvel::model::acoustic
