#include <stdexcept>

#include "commands.hpp"

namespace korvel::bn3 {

int species_list(const Options&, model::Library&) { throw std::runtime_error("the species_list command is not built yet"); }

}  // namespace korvel::bn3
