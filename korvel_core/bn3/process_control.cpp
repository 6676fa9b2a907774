// The process around bn3's command: its command line, and the model
// library's part of the process's set-up and of a cancel.
#include "bn3/process_control.hpp"

#include <string>
#include <variant>

#include "bn3_shared/command_line.hpp"
#include "bn3_shared/console.hpp"
#include "bn3_shared/version.hpp"
#include "model_library.hpp"

namespace korvel::bn3 {

namespace {

ProcessSetUp model_library_set_up() {
  return {
      // The model library's part of the set-up is not thread-safe.
      .before_threads = [] { model::prepare_process(); },
      // Its run logs would outlive a process that ends at once.
      .on_cancel = [] { model::remove_run_logs(); },
  };
}

[[noreturn]] void report_usage_error(const Console& console, const std::string& message) {
  console.print_error_text(usage_text() + std::string(PROGRAM) + ": error: " + message + "\n");
  exit_normally(2);
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments, const Commands& commands, Console& console) {
  const ParseResult parsed = parse_arguments(arguments);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    console.print_text(help_text());
    exit_normally(0);
  }
  if (std::holds_alternative<VersionRequested>(parsed)) {
    console.print_text(version_text(PROGRAM, model::runtime_version()));
    exit_normally(0);
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) report_usage_error(console, error->message);
  const Options& args = std::get<Options>(parsed);

  console.switch_to_utf8();
  arm_stop();

  const auto choice = choose_command(args);
  if (const auto* error = std::get_if<UsageError>(&choice)) report_usage_error(console, error->message);
  switch (std::get<CommandChoice>(choice)) {
    case CommandChoice::taxonomy:
      return commands.taxonomy(args, console);
    case CommandChoice::species_list:
      return commands.species_list(args, console);
    case CommandChoice::analyse:
      break;
  }
  return commands.analyse(args, console);
}

void run(int argc, char** argv, const Commands& commands) {
  run_program(PROGRAM, argc, argv, [&commands](const std::vector<std::string>& arguments, Console& console) {
    return run_command_line(arguments, commands, console);
  });
}

void set_up_process() { set_up_process(model_library_set_up()); }

void run_program(std::string_view program, int argc, char** argv, const ProgramBody& body) {
  run_program(program, argc, argv, body, model_library_set_up());
}

}  // namespace korvel::bn3
