/*
 * Sets each of two environment variables to 1 in this process, overwriting any other value it
 * already holds.
 */
#include <cstdlib>
#include <string_view>

#include "model_library/runtime/runtime.hpp"

namespace korvel::runtime {

void opt_out_of_telemetry() {
  for (const char* name : {"ORT_DISABLE_TELEMETRY", "ORT_TELEMETRY_DISABLED"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || std::string_view(value) != "1") ::setenv(name, "1", 1);
  }
}

}  // namespace korvel::runtime
