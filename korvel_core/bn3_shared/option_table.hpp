// Options declared once: names, the value's name, help, and the field each
// value goes to. One walk binds the words to the fields by the rules of
// option_parser.hpp, and the usage and help texts are made from the same
// table. A program builds its table over the fields it fills:
//
//   struct Arguments { std::optional<std::string> output; std::optional<int> tasks; bool submit = false; };
//   Arguments args;
//   const OptionTable table{.options = {
//       {"-h", "--help", "", StopAction::help, "show this help message and exit"},
//       {"-o", "--output", "OUT", &args.output, "folder of the results", InUsage::required},
//       {"", "--tasks", "N", &args.tasks, "number of tasks"},
//       {"", "--submit", "", &args.submit, "submit the job"},
//   }};
//   if (bind_options(table, words).stop == StopAction::help) ...;  // throws OptionError
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bn3_shared/option_parser.hpp"

namespace korvel::bn3 {

// An option that ends the walk where it stands, for the program to answer.
enum class StopAction { help, version };

// Where an option's value goes. Numbers are read as the walk meets them, so
// the first bad one is the one reported; a bool is a flag, set when given. A
// vector takes one or more values: the option's own and every word after it
// up to the next option ("--format raven audacity"), each given again adding
// to it.
using OptionTarget = std::variant<StopAction, std::optional<std::string>*, std::optional<int>*, int*,
                                  std::optional<double>*, double*, bool*, std::vector<std::string>*>;

// How the usage summary shows an option: "[-o OUT]", "-o OUT", or not at all.
enum class InUsage { optional, required, left_out };

struct DeclaredOption {
  std::string_view short_name;  // "-t", or empty when the option has none
  std::string_view long_name;   // "--threads"
  std::string_view metavar;     // the value's name in usage and help; empty for a flag
  OptionTarget target;
  std::string_view help{};  // empty where the program describes its options in prose
  InUsage in_usage = InUsage::optional;
  // The help ends in "(default: VALUE)", VALUE being what the target holds
  // when the help is made: the table bound to a record of defaults.
  bool shows_default = false;
};

// `option`, its help ending in its default.
constexpr DeclaredOption with_default(DeclaredOption option) {
  option.shows_default = true;
  return option;
}

// The value a target holds, as the help shows it: numbers as Python prints
// them ("0.1", "1.0", "15000"), texts as they are; empty when it holds none.
std::string value_text(const OptionTarget& target);

struct DeclaredPositional {
  std::string_view name;
  std::optional<std::string>* target;
  std::string_view help{};
};

struct OptionTable {
  // In the order of the usage summary, the help and the candidates an
  // "ambiguous option" message names.
  std::vector<DeclaredOption> options{};
  // Filled in order; a word beyond them is reported as unrecognized.
  std::vector<DeclaredPositional> positionals{};
  // When set, the words after "--" go here instead of to the positionals,
  // and the usage shows them as "[-- NAME ...]".
  std::vector<std::string>* after_separator = nullptr;
  std::string_view after_separator_name{};
};

struct BoundOptions {
  std::optional<StopAction> stop;  // the option that ended the walk, if one did
  // Long names of the options given, once per occurrence and in order, for a
  // caller that must tell a default from a choice. Stop actions are left out.
  std::vector<std::string_view> given;
};

// Walks `words` against `table`, filling its targets. Throws OptionError.
BoundOptions bind_options(const OptionTable& table, const std::vector<std::string>& words);

// ---------------------------------------------------------------------------
// Usage and help text

inline constexpr std::size_t TEXT_WIDTH = 79;

// The usage items of the table: its options as `in_usage` says, then
// "[name]" for each positional and "[-- NAME ...]" for the words after "--".
std::vector<std::string> usage_items(const OptionTable& table);

// `lead` and then `items`, in lines of at most `width` characters, the later
// lines indented to where the items start; an item is never split. Ends with
// a line end.
std::string usage_line(std::string_view lead, const std::vector<std::string>& items, std::size_t width = TEXT_WIDTH);

// The "positional arguments:" and "options:" lists, each entry with its help
// wrapped in a column of its own (ends with a line end).
std::string option_lists(const OptionTable& table);

}  // namespace korvel::bn3
