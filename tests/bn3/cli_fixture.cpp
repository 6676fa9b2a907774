// bn3's entry over fake commands, so the process tests can check exit
// statuses, console lines and signals without the model library.
//
// The analysis command does what its input names:
//   spawn     starts a shell with two `sleep 60` children, prints "child <pid>"
//             for the three, then "ready", and blocks
//   worker    starts `sleep 60`, prints "ready", waits for it and fails when
//             it ends, as a prediction fails when its workers are killed
//   throw     fails with a two-line message
//   buffered  writes a line to standard output without flushing, returns 0
//   flood     prints "ready" on standard error, then lines on standard output
//             without end, so a host that doesn't read blocks it in a write
//   anything else: prints "analyse <input>" and returns 5
// With the single argument "--unarmed" it only starts the signal watch,
// prints "ready" and blocks, as bn3 is while it parses.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bn3/process_control.hpp"
#include "bn3_shared/console.hpp"

extern char** environ;

namespace {

using korvel::bn3::Console;
using korvel::bn3::Options;

[[noreturn]] void block() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void spawn_and_block(const Console& console) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  const char* shell_args[] = {"sh", "-c", "sleep 60 & echo $!; sleep 60 & echo $!; wait", nullptr};
  pid_t shell = 0;
  if (posix_spawnp(&shell, "sh", &actions, nullptr, const_cast<char**>(shell_args), environ) != 0) {
    throw std::runtime_error("spawn failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  console.print_line("child " + std::to_string(shell));
  std::FILE* from_shell = fdopen(pipe_ends[0], "r");
  char line[64];
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, from_shell); ++i) {
    std::string pid(line);
    if (!pid.empty() && pid.back() == '\n') pid.pop_back();
    console.print_line("child " + pid);
  }
  console.print_line("ready");
  block();
}

[[noreturn]] void fail_when_worker_ends(const Console& console) {
  const char* sleep_args[] = {"sleep", "60", nullptr};
  pid_t worker = 0;
  if (posix_spawnp(&worker, "sleep", nullptr, nullptr, const_cast<char**>(sleep_args), environ) != 0) {
    throw std::runtime_error("spawn failed");
  }
  console.print_line("ready");
  waitpid(worker, nullptr, 0);
  throw std::runtime_error("worker ended");
}

int fake_analyse(const Options& args, const Console& console) {
  const std::string input = args.input.value_or("");
  if (input == "spawn") spawn_and_block(console);
  if (input == "worker") fail_when_worker_ends(console);
  if (input == "throw") throw std::runtime_error("fake failure\nover two lines");
  if (input == "flood") {
    console.print_error_line("ready");
    for (;;) console.print_line(std::string(200, 'x'));
  }
  if (input == "buffered") {
    std::fputs("unflushed last line\n", stdout);
    return 0;
  }
  console.print_line("analyse " + input);
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--unarmed") {
    korvel::bn3::start_signal_watch();
    Console::standard_streams().print_line("ready");
    block();
  }
  korvel::bn3::run(argc, argv,
                   {
                       .analyse = fake_analyse,
                       .species_list =
                           [](const Options&, const Console& console) {
                             console.print_line("species_list");
                             return 0;
                           },
                       .taxonomy =
                           [](const Options&, const Console& console) {
                             console.print_line("taxonomy");
                             return 0;
                           },
                   });
}
