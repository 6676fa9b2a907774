// The acoustic model as this library loads it; its rules and run plan are in
// rules.hpp and run_plan.hpp, included here for the callers that use
// them beside the model.
#pragma once

#include <filesystem>
#include <memory>

#include "model_library.hpp"
#include "model_library/acoustic/rules.hpp"
#include "model_library/acoustic/run_plan.hpp"

namespace korvel::model {

// load_acoustic_files, with the model opened through its optimised copy
// under `cache` (model_cache.hpp); an empty `cache` opens the file as it is.
// Why a copy could not be used goes to `messages` as a note, once per model.
std::unique_ptr<AcousticModel> load_acoustic_files(const ModelFiles& files, const std::filesystem::path& cache,
                                                   MessageSink messages = {});

}  // namespace korvel::model
