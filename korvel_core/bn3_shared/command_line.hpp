// bn3's command line, free of side effects: the option parser, the choice of
// the command, and the usage and help texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bn3_shared/options.hpp"
#include "model_library.hpp"

namespace korvel::bn3 {

// The program's name in usage messages.
inline constexpr std::string_view PROGRAM = "bn3";

struct HelpRequested {};
struct VersionRequested {};
struct UsageError {
  std::string message;
};
using ParseResult = std::variant<Options, HelpRequested, VersionRequested, UsageError>;

// The option parser: long options by any unique prefix, "--opt=value",
// "-t8", the last value wins, negative numbers taken as values, "--" ending
// the options.
ParseResult parse_arguments(const std::vector<std::string>& arguments);

// The options and which of them were given, by long name in the order given
// (once per occurrence), for a caller that must tell a default from a choice.
struct GivenOptions {
  Options options;
  std::vector<std::string_view> given;
};
// --overlap's help, which names the model's window length.
std::string_view overlap_help();

std::variant<GivenOptions, HelpRequested, VersionRequested, UsageError> parse_given_options(
    const std::vector<std::string>& arguments);

enum class CommandChoice { taxonomy, species_list, analyse };

// Which command the options select, or the usage error that stops them.
std::variant<CommandChoice, UsageError> choose_command(const Options& args);

// The mistake in an analysis's settings that stops it, whatever its inputs:
// the part of `choose_command` that holds for any analysis.
std::optional<UsageError> analysis_settings_problem(const Options& args);

// The settings every prediction of an analysis runs with, as the options
// give them; `n_workers` is the driver's to set per run.
model::AcousticSettings prediction_settings(const Options& args);

// Short usage summary (ends with a line end). It leaves out --version, which
// only the help lists, so that usage errors read as they always have.
std::string usage_text();
// Usage summary, description and option list (ends with a line end).
std::string help_text();

}  // namespace korvel::bn3
