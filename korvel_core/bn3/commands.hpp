// The three commands of bn3. Each takes the parsed options and returns the
// process's exit status; the model library is passed in so tests can
// substitute it.
#pragma once

#include "model_library.hpp"
#include "options.hpp"

namespace korvel::bn3 {

int analyse(const Options& args, model::Library& library);
int species_list(const Options& args, model::Library& library);
int taxonomy(const Options& args, model::Library& library);

}  // namespace korvel::bn3
