// bn3's command line: the option table, the parser, the choice of the
// command, and the usage and help texts.
#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>

#include "model_library.hpp"
#include "option_parser.hpp"

namespace korvel::bn3 {

namespace {

constexpr std::string_view DESCRIPTION = "BirdNET V3.0 for Korvel";

// ---------------------------------------------------------------------------
// Option table

struct HelpOption {};
struct VersionOption {};
using Field = std::variant<HelpOption, VersionOption, std::optional<std::string> Options::*, double Options::*,
                           std::optional<double> Options::*, int Options::*, bool Options::*>;

struct Declared {
  std::string_view short_name;  // empty when the option has none
  std::string_view long_name;
  Field field;
  std::string_view help;
};

// In declaration order, which is also the order of the usage summary and of
// the candidates named in an "ambiguous option" message.
const std::array<Declared, 18> OPTIONS{{
    {"-h", "--help", HelpOption{}, "show this help message and exit"},
    {"", "--version", VersionOption{}, "show the version of bn3 and of the ONNX Runtime it runs, and exit"},
    {"-o", "--output", &Options::output, "folder that receives the result files"},
    {"", "--min_conf", &Options::min_conf, "confidence threshold for detections (default: 0.1)"},
    {"", "--overlap", &Options::overlap,
     "overlap of consecutive analysis windows in seconds, at least 0 and below 3 (default: 0.0)"},
    {"", "--fmin", &Options::fmin, "lower edge of the band-pass filter in Hz (default: 0)"},
    {"", "--fmax", &Options::fmax, "upper edge of the band-pass filter in Hz (default: 15000)"},
    {"", "--audio_speed", &Options::audio_speed, "speed factor for the audio (default: 1.0)"},
    {"-t", "--threads", &Options::threads, "number of parallel workers (default: 4)"},
    {"-b", "--batch_size", &Options::batch_size, "inference batch size (default: 1)"},
    {"", "--skip_existing_results", &Options::skip_existing_results,
     "leave out recordings whose result file already exists"},
    {"", "--species_list", &Options::species_list,
     "write the species expected at --lat/--lon to this file instead of analysing"},
    {"", "--lat", &Options::lat, "latitude of the place in degrees"},
    {"", "--lon", &Options::lon, "longitude of the place in degrees"},
    {"", "--week", &Options::week, "week of the year; -1 for no particular week (default: -1)"},
    {"", "--sf_thresh", &Options::sf_thresh, "minimum confidence for the species list (default: 0.03)"},
    {"", "--taxonomy", &Options::taxonomy, "write the acoustic model's taxonomy to this file instead of analysing"},
    {"", "--file_list", &Options::file_list, "text file listing the recordings to analyse, one per line"},
}};

constexpr std::string_view INPUT_NAME = "input";
constexpr std::string_view INPUT_HELP = "folder or audio file to analyse";

bool is_help(const Declared& option) { return std::holds_alternative<HelpOption>(option.field); }
bool is_version(const Declared& option) { return std::holds_alternative<VersionOption>(option.field); }
bool is_flag(const Declared& option) {
  return is_help(option) || is_version(option) || std::holds_alternative<bool Options::*>(option.field);
}

std::string metavar(const Declared& option) {
  std::string name(option.long_name.substr(2));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return name;
}

// ---------------------------------------------------------------------------
// Parsing, by the rules shared with bn3-cluster

const std::array<OptionRule, OPTIONS.size()>& option_rules() {
  static const auto rules = [] {
    std::array<OptionRule, OPTIONS.size()> out{};
    for (std::size_t i = 0; i < OPTIONS.size(); ++i)
      out[i] = {OPTIONS[i].short_name, OPTIONS[i].long_name, !is_flag(OPTIONS[i])};
    return out;
  }();
  return rules;
}

void assign(Options& options, std::size_t index, const std::string& raw) {
  const OptionRule& rule = option_rules()[index];
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::optional<std::string> Options::*>) {
          options.*member = raw;
        } else if constexpr (std::is_same_v<Member, double Options::*> ||
                             std::is_same_v<Member, std::optional<double> Options::*>) {
          options.*member = decimal_value(rule, raw);
        } else if constexpr (std::is_same_v<Member, int Options::*>) {
          options.*member = integer_value(rule, raw);
        }
      },
      OPTIONS[index].field);
}

std::variant<GivenOptions, HelpRequested, VersionRequested> parse_or_throw(const std::vector<std::string>& arguments) {
  GivenOptions parsed;
  Options& options = parsed.options;
  bool input_taken = false;
  const Declared* stopped_by = nullptr;
  const bool finished = parse_options(option_rules(), arguments,
                                      {
                                          .option =
                                              [&](std::size_t index, const std::optional<std::string>& value) {
                                                const Declared& option = OPTIONS[index];
                                                // Help and version end the parse where they stand.
                                                if (is_help(option) || is_version(option)) {
                                                  stopped_by = &option;
                                                  return false;
                                                }
                                                parsed.given.push_back(option.long_name);
                                                if (value) assign(options, index, *value);
                                                else options.*std::get<bool Options::*>(option.field) = true;
                                                return true;
                                              },
                                          .positional =
                                              [&](const std::string& word) {
                                                if (input_taken) return false;
                                                options.input = word;
                                                input_taken = true;
                                                return true;
                                              },
                                          .after_separator = {},
                                      });
  if (!finished) {
    if (is_version(*stopped_by)) return VersionRequested{};
    return HelpRequested{};
  }
  return parsed;
}

// ---------------------------------------------------------------------------
// Usage and help text

constexpr std::size_t TEXT_WIDTH = 79;
constexpr std::size_t HELP_COLUMN = 24;

// `words` in lines of at most TEXT_WIDTH characters, the first starting at
// `first_column`, the others indented by `indent`; a long word overflows
// rather than breaks.
std::string wrap(const std::vector<std::string>& words, std::size_t first_column, std::size_t indent) {
  std::string out;
  std::size_t column = first_column;
  bool line_empty = true;
  for (const std::string& word : words) {
    if (!line_empty && column + 1 + word.size() > TEXT_WIDTH) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string option_list_entry(const std::string& invocation, std::string_view help) {
  std::string entry = "  " + invocation;
  if (entry.size() + 2 <= HELP_COLUMN) {
    entry.append(HELP_COLUMN - entry.size(), ' ');
  } else {
    entry += '\n';
    entry.append(HELP_COLUMN, ' ');
  }
  return entry + wrap(split_words(help), HELP_COLUMN, HELP_COLUMN) + "\n";
}

std::string invocation(const Declared& option) {
  const std::string value = is_flag(option) ? "" : " " + metavar(option);
  std::string text;
  if (!option.short_name.empty()) text = std::string(option.short_name) + value + ", ";
  return text + std::string(option.long_name) + value;
}

}  // namespace

std::variant<GivenOptions, HelpRequested, VersionRequested, UsageError> parse_given_options(
    const std::vector<std::string>& arguments) {
  try {
    const auto parsed = parse_or_throw(arguments);
    if (std::holds_alternative<HelpRequested>(parsed)) return HelpRequested{};
    if (std::holds_alternative<VersionRequested>(parsed)) return VersionRequested{};
    return std::get<GivenOptions>(parsed);
  } catch (const OptionError& failure) {
    return UsageError{failure.message};
  }
}

ParseResult parse_arguments(const std::vector<std::string>& arguments) {
  auto parsed = parse_given_options(arguments);
  if (auto* given = std::get_if<GivenOptions>(&parsed)) return std::move(given->options);
  if (auto* error = std::get_if<UsageError>(&parsed)) return std::move(*error);
  if (std::holds_alternative<VersionRequested>(parsed)) return VersionRequested{};
  return HelpRequested{};
}

std::variant<CommandChoice, UsageError> choose_command(const Options& args) {
  if (non_empty(args.taxonomy)) return CommandChoice::taxonomy;
  if (non_empty(args.species_list)) {
    // Absence is the test: 0 is a valid latitude and longitude.
    if (!args.lat || !args.lon) return UsageError{"--species_list needs --lat and --lon"};
    return CommandChoice::species_list;
  }
  if (!(non_empty(args.input) || non_empty(args.file_list)) || !non_empty(args.output)) {
    return UsageError{"INPUT and -o are required"};
  }
  if (auto problem = analysis_settings_problem(args)) return std::move(*problem);
  return CommandChoice::analyse;
}

std::optional<UsageError> analysis_settings_problem(const Options& args) {
  // Written so that NaN fails too.
  if (!model::is_valid_overlap(args.overlap)) return UsageError{"overlap must be 0-2.9 s (V3.0 uses 3 s windows)"};
  return std::nullopt;
}

std::string usage_text() {
  std::vector<std::string> items;
  for (const Declared& option : OPTIONS) {
    if (is_version(option)) continue;
    const std::string_view name = option.short_name.empty() ? option.long_name : option.short_name;
    items.push_back("[" + std::string(name) + (is_flag(option) ? "" : " " + metavar(option)) + "]");
  }
  items.push_back("[" + std::string(INPUT_NAME) + "]");
  // Items stay whole: "[-o OUTPUT]" is never split across lines.
  const std::string lead = "usage: " + std::string(PROGRAM) + " ";
  const std::string out = lead + wrap(items, lead.size(), lead.size());
  return out + "\n";
}

std::string help_text() {
  std::string text = usage_text() + "\n" + std::string(DESCRIPTION) + "\n\npositional arguments:\n";
  text += option_list_entry(std::string(INPUT_NAME), INPUT_HELP);
  text += "\noptions:\n";
  for (const Declared& option : OPTIONS) text += option_list_entry(invocation(option), option.help);
  return text;
}

}  // namespace korvel::bn3
