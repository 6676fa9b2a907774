/*
 * Returns the KORVEL_VERSION text as a view.
 */
#include "common/release.hpp"

namespace korvel::common {

std::string_view release() { return KORVEL_VERSION; }

}  // namespace korvel::common
