// bn24: birdnet-analyzer 2.4 over the recordings of a file list, with every
// result file named by its recording's base name.
//
// The analyser runs in an embedded Python interpreter that behaves as the
// Python of the environment in VIRTUAL_ENV (else the system Python 3.11 this
// program was built against): that interpreter's sys.executable, prefix and
// site-packages, PYTHONPATH honoured. The hooks live in korvel_bn24.py in the
// folder bn24_python next to this program, so that pool workers, which are
// plain Python processes, can import them too.
#pragma once

#include <string_view>

namespace korvel::bn24 {

// The option that names the file list; only this exact argument counts.
inline constexpr std::string_view LIST_FLAG = "--file_list";

// The whole front end: starts the interpreter as the python launcher does
// (SIGINT raises KeyboardInterrupt; SIGPIPE and SIGXFSZ are ignored; no
// handlers of bn24's own), installs the result-naming hook, checks the
// arguments, reads and filters the list, installs the file-collection hook,
// rewrites sys.argv and calls the analyser's command-line entry. Returns the
// process's exit status: 1 for a usage error or an unreadable list; otherwise
// the entry's result read as sys.exit reads its argument (None is 0, an int is
// itself, anything else is printed and gives 1), a SystemExit read the same
// way, and 1 after printing any other exception as Python prints it. An
// analyser that can't be loaded adds one line naming the environment tried
// and what it lacks. An uncaught KeyboardInterrupt, once printed, ends the
// process by SIGINT, as it ends python.
int run(int argc, char** argv);

}  // namespace korvel::bn24
