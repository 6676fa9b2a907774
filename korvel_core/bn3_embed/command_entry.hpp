// What bn3-embed and bn3-search do with a parsed command line before their
// command, as bn3 does it: help and the version on standard output with
// status 0, a usage error on standard error with status 2; otherwise the
// job's lines in UTF-8 and, from here on, a signal cancels.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "bn3/process_control.hpp"
#include "bn3_shared/command_line.hpp"
#include "bn3_shared/console.hpp"
#include "bn3_shared/version.hpp"
#include "model_library.hpp"

namespace korvel::bn3_embed {

struct ProgramTexts {
  std::string_view program;
  std::string (*help)();
  std::string (*usage)();
};

// The options the command runs with; never returns for help, the version or
// a usage error.
template <typename Options, typename Parsed>
const Options& options_or_exit(const Parsed& parsed, const ProgramTexts& texts, bn3::Console& console) {
  if (std::holds_alternative<bn3::HelpRequested>(parsed)) {
    console.print_text(texts.help());
    bn3::exit_normally(0);
  }
  if (std::holds_alternative<bn3::VersionRequested>(parsed)) {
    console.print_text(bn3::version_text(texts.program, model::runtime_version()));
    bn3::exit_normally(0);
  }
  if (const auto* error = std::get_if<bn3::UsageError>(&parsed)) {
    console.print_error_text(texts.usage() + std::string(texts.program) + ": error: " + error->message + "\n");
    bn3::exit_normally(2);
  }
  console.switch_to_utf8();
  bn3::arm_stop();
  return std::get<Options>(parsed);
}

}  // namespace korvel::bn3_embed
