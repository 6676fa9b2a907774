// bn3-export's one command: a finished job's results in the formats asked.
#pragma once

#include <string>
#include <vector>

#include "bn3_shared/console.hpp"

namespace korvel::bn3_export {

// Parses `words` (the arguments after the program's name) and exports: the
// body of bn3-export's process (bn3::run_program), which arms the stop once
// the command line is read. Returns 0 when everything asked was written, 1
// when something was not (a recording without a result, a file that could
// not be read or written), 2 for a usage error. Reports go to standard
// error, a closing count line to standard output; a failure outside the
// job's own reports escapes, for the process to report with status 1.
int run(const std::vector<std::string>& words, bn3::Console& console);

}  // namespace korvel::bn3_export
