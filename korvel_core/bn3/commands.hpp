// The three commands of bn3. Each takes the parsed options and returns the
// process's exit status; the model library and the console are passed in so
// tests can substitute them.
#pragma once

#include "console.hpp"
#include "model_library.hpp"
#include "options.hpp"

namespace korvel::bn3 {

int analyse(const Options& args, model::Library& library, const Console& console);
int species_list(const Options& args, model::Library& library, const Console& console);
int taxonomy(const Options& args, model::Library& library, const Console& console);

}  // namespace korvel::bn3
