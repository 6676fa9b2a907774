// The process around one of our programs, whichever libraries it runs on:
// SIGTERM and SIGINT read on a thread of their own, the stop procedure, the
// open-file limit, SIGXFSZ and SIGPIPE, and the end of the process.
//
//   int main(int argc, char** argv) {
//     korvel::bn3::run_program("bn3-export", argc, argv, body, {});
//   }
//
// A signal after `arm_stop` kills every descendant process, removes the
// process's unpublished temporary files (common/temp_file), prints
// "Cancelled" and ends with 130. bn3/process_control.hpp adds bn3's command
// and the model library's part of the set-up.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bn3_shared/console.hpp"

namespace korvel::bn3 {

// What a program's libraries add to the process's start and to a cancel.
struct ProcessSetUp {
  // Run first, before any thread is started (a library's global set-up).
  std::function<void()> before_threads;
  // Run by a cancel before "Cancelled" and once more after it: removes what
  // the libraries leave behind that would outlive a process ending at once.
  // Must not throw.
  std::function<void()> on_cancel;
};

// The entry of a program: makes the console on the standard streams, calls
// `set_up_process(set_up)`, then `body` with the arguments after the program
// name and the console. `body` parses them, ends usage errors and help with
// their statuses (returned, or through `exit_normally`), calls
// `console.switch_to_utf8()` and `arm_stop()` before its command, and
// returns the status. A failure escaping it is reported as
// "{program}: error: ..." with status 1. Flushes both streams and ends the
// process at once, without exit handlers. Never returns.
using ProgramBody = std::function<int(const std::vector<std::string>& arguments, Console& console)>;
[[noreturn]] void run_program(std::string_view program, int argc, char** argv, const ProgramBody& body,
                              const ProcessSetUp& set_up);

// Flushes both streams and ends the process with `status` through the
// normal exit path, unless the stop procedure has claimed the end.
[[noreturn]] void exit_normally(int status);

// Every process-wide effect of a program, in one place, done by
// `run_program` before anything else: `set_up.before_threads`, the signal
// watch (start_signal_watch), the open-file limit (raise_open_file_limit),
// and SIGXFSZ and SIGPIPE ignored, so a write past a file-size limit or to a
// closed pipe fails as that write.
void set_up_process(const ProcessSetUp& set_up);

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it
// starts later) and starts the thread that waits for them; a cancel runs
// `on_cancel` (see ProcessSetUp). Until `arm_stop`, SIGINT ends the process
// with "Cancelled" and 130 and SIGTERM has its inherited effect. Called by
// `set_up_process`; later calls do nothing.
void start_signal_watch(std::function<void()> on_cancel = {});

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
