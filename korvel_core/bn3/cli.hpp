// The command line and the end of the process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "options.hpp"

namespace korvel::bn3 {

using Command = std::function<int(const Options&)>;

struct Commands {
  Command analyse;
  Command species_list;
  Command taxonomy;
};

// Parses, checks, switches the streams, arms the SIGTERM/SIGINT stop
// procedure and runs one command. Usage errors end the process with status 2.
int main(const std::vector<std::string>& arguments, const Commands& commands);

}  // namespace korvel::bn3
