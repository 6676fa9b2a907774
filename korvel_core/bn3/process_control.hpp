// The process around bn3's command.
//
//   int main(int argc, char** argv) { korvel::bn3::run(argc, argv, commands); }
//
// `run` takes over the whole process: it reads SIGTERM and SIGINT on a thread
// of its own from the first instruction on, parses, runs one command and ends
// the process without exit handlers. A signal after the command has been armed
// kills every descendant process, prints "Cancelled" and ends with 130.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bn3_shared/console.hpp"
#include "bn3_shared/options.hpp"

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

// What `run` does for a program of its own (bn3-embed, bn3-search), after
// `set_up_process`: `body`
// gets the arguments after the program name and the console, parses them,
// ends usage errors and help with `exit_normally`, calls
// `console.switch_to_utf8()` and `arm_stop()` before its command, and returns
// the status. A failure escaping it is reported as "{program}: error: ...".
using ProgramBody = std::function<int(const std::vector<std::string>& arguments, Console& console)>;
[[noreturn]] void run_program(std::string_view program, int argc, char** argv, const ProgramBody& body);

// Flushes both streams and ends the process with `status` through the
// normal exit path, unless the stop procedure has claimed the end.
[[noreturn]] void exit_normally(int status);

// Parses, checks, switches `console` to UTF-8, arms the SIGTERM/SIGINT stop
// procedure and runs one command. Usage errors end the process with status 2,
// help with status 0.
int run_command_line(const std::vector<std::string>& arguments, const Commands& commands, Console& console);

// Every process-wide effect of a program, in one place, done by `run` and
// `run_program` before anything else: the model library's set-up
// (model::prepare_process: ONNX Runtime's telemetry off, libcurl's global
// set-up), the signal watch (start_signal_watch), the open-file limit
// (raise_open_file_limit), and SIGXFSZ and SIGPIPE ignored, so a write past
// a file-size limit or to a closed pipe fails as that write.
void set_up_process();

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it
// starts later) and starts the thread that waits for them. Until `arm_stop`,
// SIGINT ends the process with "Cancelled" and 130 and SIGTERM has its
// inherited effect. Called by `set_up_process`; later calls do nothing.
void start_signal_watch();

// Raises the soft open-file limit to the hard one. A desktop session's soft
// limit (often 1024) is meant for programs that don't ask for more; a job
// that reads and writes thousands of files a minute does, and the hard limit
// is the user's to give. Done by `set_up_process` before any command.
void raise_open_file_limit() noexcept;

// From now on SIGTERM and SIGINT run the stop procedure.
void arm_stop();

// The descendants of `root`: children, then their children and so on, read
// once from /proc. Empty when /proc can't be read.
std::vector<pid_t> list_descendants(pid_t root);

}  // namespace korvel::bn3
