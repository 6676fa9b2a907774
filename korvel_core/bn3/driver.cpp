#include <stdexcept>

#include "commands.hpp"

namespace korvel::bn3 {

int analyse(const Options&, model::Library&) { throw std::runtime_error("the analyse command is not built yet"); }

}  // namespace korvel::bn3
