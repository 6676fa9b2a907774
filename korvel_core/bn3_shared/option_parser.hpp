// The option rules both programs' command lines follow: long options by any
// unique prefix, "--opt=value", "-t8", negative numbers taken as values, "--"
// ending the options, mistakes worded as the host knows them. A program
// declares its table and receives the words in order:
//
//   const OptionRule table[] = {{"-h", "--help", false}, {"-o", "--output", true}};
//   parse_options(table, words, {
//       .option = [&](std::size_t i, const std::optional<std::string>& value) { ...; return true; },
//       .positional = [&](const std::string& word) { return take(word); },
//   });
//
// The programs declare their options through option_table.hpp, which binds
// the values to typed fields on top of this walk.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::bn3 {

// One option of a program's table.
struct OptionRule {
  std::string_view short_name;  // "-t", or empty when the option has none
  std::string_view long_name;   // "--threads"
  bool takes_value = false;     // false: a flag
};

// A mistake on the command line; `message` is the text after "error: ".
struct OptionError {
  std::string message;
};

struct OptionEvents {
  // An option of the table by its index, with its value (nullopt for a flag).
  // Returns false to stop parsing there (help). May throw OptionError.
  std::function<bool(std::size_t option, const std::optional<std::string>& value)> option;
  // A word that is no option. Returns false when it is not wanted: it is then
  // reported with the unrecognized options.
  std::function<bool(const std::string& word)> positional;
  // When set, the words after "--" go here instead of to `positional`.
  std::function<void(std::span<const std::string> words)> after_separator;
};

// Walks `words` against `table`, calling `events` in order. Every word is
// classified before any is used, so an ambiguous option is reported even when
// help comes first. Returns false when an option handler stopped the walk.
// Throws OptionError.
bool parse_options(std::span<const OptionRule> table, const std::vector<std::string>& words,
                   const OptionEvents& events);

// "-t/--threads", as messages name an option.
std::string display_name(const OptionRule& option);

// A number as a user writes it: surrounding blanks and a leading '+' are
// allowed. Throw OptionError naming the option.
int integer_value(const OptionRule& option, const std::string& raw);
double decimal_value(const OptionRule& option, const std::string& raw);

// The decimal `raw` reads as, or nullopt; too large or too small values round
// to infinity or zero.
std::optional<double> parse_decimal(std::string_view raw);

}  // namespace korvel::bn3
