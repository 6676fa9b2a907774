// The process around bn3's command.
//
//   int main(int argc, char** argv) { korvel::bn3::run(argc, argv, commands); }
//
// `run` takes over the whole process: it reads SIGTERM and SIGINT on a thread
// of its own from the first instruction on, parses, runs one command and ends
// the process without exit handlers. A signal after the command has been armed
// kills every descendant process, removes the process's unpublished temporary
// files and run logs, prints "Cancelled" and ends with 130 (the process part
// is bn3_shared/program_process.hpp's, shared with bn3-export).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bn3_shared/console.hpp"
#include "bn3_shared/options.hpp"
#include "bn3_shared/program_process.hpp"

namespace korvel::bn3 {

using Command = std::function<int(const Options&, const Console&)>;

struct Commands {
  Command analyse;
  Command species_list;
  Command taxonomy;
};

// The entry of the program: makes the console on the standard streams, calls
// `run_command_line` with it and the arguments after the program name,
// flushes standard output and standard error and ends the process at once
// with the status. A failure escaping a command is reported on standard error
// as one line and gives status 1. Never returns.
[[noreturn]] void run(int argc, char** argv, const Commands& commands);

// `run_program` (bn3_shared/program_process.hpp) for a program of its own
// on the model library (bn3-embed, bn3-search), with the library's part of
// the set-up and of a cancel.
[[noreturn]] void run_program(std::string_view program, int argc, char** argv, const ProgramBody& body);

// Parses, checks, switches `console` to UTF-8, arms the SIGTERM/SIGINT stop
// procedure and runs one command. Usage errors end the process with status 2,
// help with status 0.
int run_command_line(const std::vector<std::string>& arguments, const Commands& commands, Console& console);

// Every process-wide effect of a program on the model library, done by `run`
// and `run_program` before anything else: bn3_shared's `set_up_process` with
// the model library's set-up (model::prepare_process: ONNX Runtime's
// telemetry off, libcurl's global set-up) and, on a cancel, the removal of
// its run logs.
void set_up_process();

}  // namespace korvel::bn3
