// bn3's command line: the option table, the parser, the choice of the
// command, and the usage and help texts.
#include "command_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "model_library.hpp"

namespace korvel::bn3 {

namespace {

constexpr std::string_view DESCRIPTION = "BirdNET V3.0 for Korvel";

// ---------------------------------------------------------------------------
// Option table
//
// The parser is written by hand: the host relies on exact rules (unique
// long-option prefixes, "-t8", negative numbers as values, the last value
// winning, which mistakes are usage errors) that no C++ option library
// reproduces as a whole.

struct HelpOption {};
// Like HelpOption, an empty tag: the option has no member in Options to fill, because meeting it
// ends the parse instead of storing something.
struct VersionOption {};
using Field = std::variant<HelpOption, VersionOption, std::optional<std::string> Options::*, double Options::*,
                           std::optional<double> Options::*, int Options::*, bool Options::*>;

// One row of the option table. The kind of member pointer in `field` decides whether the option
// takes a value and how its text is converted, so parser, usage and help need no code per option.
struct Declared {
  std::string_view short_name;  // empty when the option has none
  // Must start with two dashes: metavar() drops the first two characters, and prefix matching in
  // classify() compares the dashes along with the name.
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

// The one positional argument. It has no row in OPTIONS, so the usage and help texts add it
// separately.
constexpr std::string_view INPUT_NAME = "input";
constexpr std::string_view INPUT_HELP = "folder or audio file to analyse";

bool is_help(const Declared& option) { return std::holds_alternative<HelpOption>(option.field); }
bool is_version(const Declared& option) { return std::holds_alternative<VersionOption>(option.field); }
// True for options that take no value. The parser then refuses a joined value and leaves the next
// argument alone, and the texts show no placeholder.
bool is_flag(const Declared& option) {
  return is_help(option) || is_version(option) || std::holds_alternative<bool Options::*>(option.field);
}

// The placeholder for an option's value: "--min_conf" gives "MIN_CONF". Only a to z are changed,
// so the result doesn't depend on the locale.
std::string metavar(const Declared& option) {
  std::string name(option.long_name.substr(2));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return name;
}

// "-t/--threads", as parser messages name an option.
std::string display_name(const Declared& option) {
  return option.short_name.empty() ? std::string(option.long_name)
                                   : std::string(option.short_name) + "/" + std::string(option.long_name);
}

// ---------------------------------------------------------------------------
// Value conversion

// Thrown inside the parser and turned into a UsageError at its boundary.
struct ParseFailure {
  std::string message;
};

// The result is a view into `text`, not a copy, so the caller's string must outlive it. Blank text
// gives an empty view, which both number parsers reject.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For " 12 " the first kept position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Accepts what a user writes for a number: surrounding blanks and a leading
// '+' are allowed.
std::string_view strip_plus(std::string_view text) {
  // from_chars accepts no leading '+', so "+5" is passed on as "5". In "+-5" and "++5" the plus
  // stays, which makes the conversion fail instead of reading a doubled sign as a number.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

// The whole text must be one decimal integer that fits an int; "8x" and "1.5" are errors, not 8
// and 1.
int to_integer(const Declared& option, const std::string& raw) {
  const std::string_view text = strip_plus(trim_ascii_space(raw));
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars still moves `end` past all the digits. So "99999999999" is reported as
  // out of range, while "99999999999x" falls through to the invalid value message.
  if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
    throw ParseFailure{"argument " + display_name(option) + ": int value out of range: '" + raw + "'"};
  }
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ParseFailure{"argument " + display_name(option) + ": invalid int value: '" + raw + "'"};
  }
  return value;
}

// Gives nullopt for text that isn't a number as a whole. It reports no error itself, so
// looks_like_negative_number() can use it as a test and to_decimal() can turn the failure into a
// message. "inf" and "nan" do convert; ranges are left to later checks.
std::optional<double> parse_decimal(std::string_view raw) {
  const std::string_view text = strip_plus(trim_ascii_space(raw));
  // from_chars also reads "nan(...)", which no user means.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the range error, so that "1e999x" is refused as malformed while "1e999" goes on
  // to become infinity.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Too large or too small to represent: round to infinity or zero.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

double to_decimal(const Declared& option, const std::string& raw) {
  const std::optional<double> value = parse_decimal(raw);
  if (!value) throw ParseFailure{"argument " + display_name(option) + ": invalid float value: '" + raw + "'"};
  return *value;
}

// Picks the conversion from the type of the member pointer. A repeated option simply overwrites
// the member, which is how the last value wins. Flags match no branch and would store nothing, so
// parse_or_throw() deals with them before it calls this.
void assign(Options& options, const Declared& option, const std::string& raw) {
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::optional<std::string> Options::*>) {
          // Stored as given, blanks included. "--output=" therefore leaves an empty string, not an
          // absent value, which is why choose_command() tests with non_empty().
          options.*member = raw;
        } else if constexpr (std::is_same_v<Member, double Options::*> ||
                             std::is_same_v<Member, std::optional<double> Options::*>) {
          options.*member = to_decimal(option, raw);
        } else if constexpr (std::is_same_v<Member, int Options::*>) {
          options.*member = to_integer(option, raw);
        }
      },
      option.field);
}

// ---------------------------------------------------------------------------
// Parsing

struct Positional {};
struct Separator {};  // "--": everything after it is positional
// Looks like an option but matches none. It is collected rather than reported at once.
struct Unknown {};
struct Matched {
  // Points into OPTIONS, which lives as long as the program.
  const Declared* option = nullptr;
  // Set when the value was part of the same argument, even if it is empty as in "--lat=". Without
  // it, an option that takes a value needs the next argument.
  std::optional<std::string> explicit_value;
};
using Token = std::variant<Positional, Separator, Unknown, Matched>;

// "-5", "-.5", "-71.5", "-1e3": values, not options.
bool looks_like_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  // A digit is required after the sign or the point, so "-inf" doesn't count as a number here
  // although parse_decimal() would read it.
  const bool starts_numeric =
      (arg[1] >= '0' && arg[1] <= '9') || (arg[1] == '.' && arg.size() > 2 && arg[2] >= '0' && arg[2] <= '9');
  return starts_numeric && parse_decimal(arg).has_value();
}

// `name` must not be empty, since it would equal the empty short name of "--version". classify()
// passes only names that begin with '-'.
const Declared* find_exact(std::string_view name) {
  for (const Declared& option : OPTIONS) {
    if (name == option.short_name || name == option.long_name) return &option;
  }
  return nullptr;
}

// Decides what one argument is from its text alone, without looking at its neighbours. The order
// matters: exact names come before prefixes, and options before negative numbers and names with
// blanks.
Token classify(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return Positional{};
  if (const Declared* option = find_exact(arg)) return Matched{option, std::nullopt};
  if (arg.size() == 1) return Positional{};  // "-" names standard input by convention
  // Handles "-t=8" as well as "--threads=8". Without this step the joined short form below would
  // take "=8" as the value of -t.
  if (const auto equals = arg.find('='); equals != std::string::npos) {
    if (const Declared* option = find_exact(std::string_view(arg).substr(0, equals))) {
      return Matched{option, arg.substr(equals + 1)};
    }
  }

  struct Candidate {
    const Declared* option;
    std::string_view name;
    std::optional<std::string> explicit_value;
  };
  std::vector<Candidate> candidates;
  if (arg[1] == '-') {
    // A long option by any prefix of its name, the value after '='.
    const auto equals = arg.find('=');
    // Without a '=' the position is npos, and substr then takes the whole argument.
    const std::string_view prefix = std::string_view(arg).substr(0, equals);
    const std::optional<std::string> value =
        equals == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(equals + 1));
    for (const Declared& option : OPTIONS) {
      if (option.long_name.starts_with(prefix)) candidates.push_back({&option, option.long_name, value});
    }
  } else {
    // A short option with its value joined: "-t8", "-ofolder".
    const std::string_view short_prefix = std::string_view(arg).substr(0, 2);
    for (const Declared& option : OPTIONS) {
      // The first two characters decide. "-help" is thus -h with the joined value "elp", which
      // parse_or_throw() refuses because -h is a flag.
      if (!option.short_name.empty() && option.short_name == short_prefix) {
        candidates.push_back({&option, option.short_name, arg.substr(2)});
      }
    }
  }

  // Only long prefixes get here, as the short names in the table are distinct. "--o" fits both
  // --output and --overlap and is refused, while "--ov" selects --overlap.
  if (candidates.size() > 1) {
    std::string names;
    for (const Candidate& candidate : candidates) {
      if (!names.empty()) names += ", ";
      names += candidate.name;
    }
    throw ParseFailure{"ambiguous option: " + arg + " could match " + names};
  }
  if (candidates.size() == 1) return Matched{candidates.front().option, candidates.front().explicit_value};
  // Lets "--lon -71.5" work: the number becomes Positional, the only kind of token that
  // parse_or_throw() accepts as a separate value.
  if (looks_like_negative_number(arg)) return Positional{};
  // An argument with a blank in it is a value (a file name), not a mistyped option.
  if (arg.find(' ') != std::string::npos) return Positional{};
  return Unknown{};
}

// Joins several lambdas into one callable for std::visit. A Token alternative that no lambda
// accepts is a compile error, so a new kind of token can't be forgotten.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Works in two passes. The first turns each argument into a token at the same index; the second
// walks both lists together, filling Options or leaving early.
ParseResult parse_or_throw(const std::vector<std::string>& arguments) {
  // Every argument is classified before any is used, so an ambiguous option
  // is reported even when help comes first.
  std::vector<Token> tokens;
  bool separated = false;
  for (const std::string& arg : arguments) {
    // Only the first "--" separates; a later one is an ordinary positional argument.
    if (!separated && arg == "--") {
      tokens.emplace_back(Separator{});
      separated = true;
    } else {
      tokens.push_back(separated ? Token(Positional{}) : classify(arg));
    }
  }

  Options options;
  bool input_taken = false;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    // Help and version end the parse where they stand.
    const bool ends =
        std::visit(Overloaded{
                       [](const Separator&) { return false; },
                       [&](const Positional&) {
                         // There is room for one input. Further positionals are collected as
                         // unrecognized, unless an option before them has taken them as its value.
                         if (input_taken) {
                           unrecognized.push_back(arg);
                         } else {
                           options.input = arg;
                           input_taken = true;
                         }
                         return false;
                       },
                       [&](const Unknown&) {
                         unrecognized.push_back(arg);
                         return false;
                       },
                       [&](const Matched& match) {
                         const Declared& option = *match.option;
                         if (is_flag(option)) {
                           // "--skip_existing_results=1" is an error: a flag is switched on by
                           // being present, and a value is never silently dropped.
                           if (match.explicit_value) {
                             throw ParseFailure{"argument " + display_name(option) + ": ignored explicit argument '" +
                                                *match.explicit_value + "'"};
                           }
                           if (is_help(option) || is_version(option)) return true;
                           options.*std::get<bool Options::*>(option.field) = true;
                           return false;
                         }
                         if (match.explicit_value) {
                           assign(options, option, *match.explicit_value);
                         } else if (i + 1 < arguments.size() && std::holds_alternative<Positional>(tokens[i + 1])) {
                           // Skips the value so that the loop doesn't see it again as the input.
                           // In "-t 8 a.wav" index 1 is consumed here, and the loop goes on with
                           // "a.wav" at index 2.
                           ++i;
                           assign(options, option, arguments[i]);
                         } else {
                           throw ParseFailure{"argument " + display_name(option) + ": expected one argument"};
                         }
                         return false;
                       },
                   },
                   tokens[i]);
    // Nothing after this point is converted or checked: "--help -t x" shows the help, whereas "-t
    // x --help" has already failed on "x".
    if (ends) {
      // `i` still stands on the option itself, because the visitor returns true before it could
      // advance, so the token is certain to be a Matched.
      if (is_version(*std::get<Matched>(tokens[i]).option)) return VersionRequested{};
      return HelpRequested{};
    }
  }

  // Reported together and last, so a bad or missing value elsewhere on the line takes precedence
  // over these.
  if (!unrecognized.empty()) {
    std::string message = "unrecognized arguments:";
    for (const std::string& arg : unrecognized) message += " " + arg;
    throw ParseFailure{message};
  }
  return options;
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
  // Counts text the caller has already put on the line, which isn't part of `out`.
  std::size_t column = first_column;
  bool line_empty = true;
  for (const std::string& word : words) {
    // The 1 is the space before the word. From column 70 a word of 8 characters ends at 79 and
    // stays; one of 9 moves to the next line.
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

// The help text starts at HELP_COLUMN, on the same line if at least two spaces remain between. "
// -h, --help" has 12 characters and gets 12 spaces; an entry longer than 22 puts its help on the
// next line.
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

// The placeholder follows each name: "-t THREADS, --threads THREADS", "--lat LAT", and for a flag
// just "-h, --help".
std::string invocation(const Declared& option) {
  const std::string value = is_flag(option) ? "" : " " + metavar(option);
  std::string text;
  if (!option.short_name.empty()) text = std::string(option.short_name) + value + ", ";
  return text + std::string(option.long_name) + value;
}

}  // namespace

// Turns only the parser's own failures into a result; other exceptions, such as running out of
// memory, pass through. Whether the options make sense together is left to choose_command().
ParseResult parse_arguments(const std::vector<std::string>& arguments) {
  try {
    return parse_or_throw(arguments);
  } catch (const ParseFailure& failure) {
    return UsageError{failure.message};
  }
}

// The first match wins: --taxonomy over --species_list, and both over analysing. What a later
// command requires isn't checked for an earlier one, so --taxonomy needs neither input nor output.
std::variant<CommandChoice, UsageError> choose_command(const Options& args) {
  if (non_empty(args.taxonomy)) return CommandChoice::taxonomy;
  if (non_empty(args.species_list)) {
    // Absence is the test: 0 is a valid latitude and longitude.
    if (!args.lat || !args.lon) return UsageError{"--species_list needs --lat and --lon"};
    return CommandChoice::species_list;
  }
  // Analysing needs a source, which may be the input or --file_list, and in either case an output
  // folder.
  if (!(non_empty(args.input) || non_empty(args.file_list)) || !non_empty(args.output)) {
    return UsageError{"INPUT and -o are required"};
  }
  // Written so that NaN fails too.
  if (!model::is_valid_overlap(args.overlap)) {
    return UsageError{"overlap must be 0-2.9 s (V3.0 uses 3 s windows)"};
  }
  return CommandChoice::analyse;
}

std::string usage_text() {
  std::vector<std::string> items;
  for (const Declared& option : OPTIONS) {
    // Left out of the summary only; help_text() still lists it.
    if (is_version(option)) continue;
    const std::string_view name = option.short_name.empty() ? option.long_name : option.short_name;
    items.push_back("[" + std::string(name) + (is_flag(option) ? "" : " " + metavar(option)) + "]");
  }
  items.push_back("[" + std::string(INPUT_NAME) + "]");
  // Items stay whole: "[-o OUTPUT]" is never split across lines.
  const std::string lead = "usage: " + std::string(PROGRAM) + " ";
  // The lead's length serves as both start column and indent, so continuation lines align under
  // the first item.
  const std::string out = lead + wrap(items, lead.size(), lead.size());
  return out + "\n";
}

// Builds the option list from the same table the parser reads, so a new row appears here without
// further work.
std::string help_text() {
  std::string text = usage_text() + "\n" + std::string(DESCRIPTION) + "\n\npositional arguments:\n";
  text += option_list_entry(std::string(INPUT_NAME), INPUT_HELP);
  text += "\noptions:\n";
  for (const Declared& option : OPTIONS) text += option_list_entry(invocation(option), option.help);
  return text;
}

}  // namespace korvel::bn3
