// The reader/worker pipeline of one acoustic run: recordings in, one result
// per finished recording out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "model_library.hpp"
#include "model_library/acoustic/run_log.hpp"
#include "model_library/acoustic/run_plan.hpp"
#include "model_library/acoustic/session.hpp"

namespace korvel::model::acoustic {

// Seams for tests: called on a reader's thread after it decoded window
// `window` of recording `recording` (its index in the inputs), before the
// window joins the run, so that a test can hold a reader back.
struct PipelineHooks {
  std::function<void(std::size_t recording, std::size_t window)> window_read;
};

// Analyses `inputs` (each named once) with `plan`'s threads and buffers and
// calls `on_file_complete` on this thread for each finished recording; notes
// for the caller go to `messages`, also on this thread.
//
// Each batch holds windows of one recording, cut from its window 0 on, and
// every worker runs the session on its own thread: a window's scores depend
// on its recording, the settings and the CPU kind, not on the number of
// threads, which reader is faster, or which other recordings share the job.
//
// A window without any finite score is not scored: its row has a NaN
// confidence. One with some keeps them, its other scores passed on as
// birdnet 1.3 passes them. A failure that belongs to one recording (its windows fail the
// model) leaves that recording unprocessed and no other. Throws Error, naming
// `log`, only when the run as a whole fails.
RunResult run_pipeline(const RunModel& model, const std::vector<std::string>& inputs, const AcousticSettings& settings,
                       const RunPlan& plan, RunLog& log, const FileCallback& on_file_complete,
                       const MessageSink& messages, const PipelineHooks& hooks = {});

}  // namespace korvel::model::acoustic
