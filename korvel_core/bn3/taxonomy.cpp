#include <stdexcept>

#include "commands.hpp"

namespace korvel::bn3 {

int taxonomy(const Options&, model::Library&) { throw std::runtime_error("the taxonomy command is not built yet"); }

}  // namespace korvel::bn3
