/*
 * Turns a table of declared options into both the parsing of a command line and the text of its
 * usage and help. bind_options derives the rules that parse_options walks with, and its handlers
 * write each value through the pointers in the table, so the caller's fields change while the
 * words are read. An OptionError passes through to the caller and leaves the fields set before it
 * changed. The help takes its defaults from the same fields, so option_lists has to run while they
 * still hold them.
 */
#include "bn3_shared/option_table.hpp"

#include <charconv>
#include <span>
#include <sstream>
#include <type_traits>

namespace korvel::bn3 {

namespace {

// The parser's rules and the metavars in the help both rest on this test, so they agree on which
// options take a value.
bool takes_value(const DeclaredOption& option) {
  return !std::holds_alternative<StopAction>(option.target) && !std::holds_alternative<bool*>(option.target);
}

// The branches that read `*value` don't check it: parse_options throws when an option that takes a
// value has none. A new target type needs a branch of its own, since the chain compiles without
// one and the value would be dropped.
void assign(const DeclaredOption& option, const OptionRule& rule, const std::optional<std::string>& value) {
  std::visit(
      [&](auto target) {
        using Field = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<Field, bool>) {
          *target = true;
        } else if constexpr (std::is_same_v<Field, int> || std::is_same_v<Field, std::optional<int>>) {
          *target = integer_value(rule, *value);
        } else if constexpr (std::is_same_v<Field, double> || std::is_same_v<Field, std::optional<double>>) {
          *target = decimal_value(rule, *value);
        } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
          *target = *value;
        } else if constexpr (std::is_same_v<Field, std::vector<std::string>>) {
          // Appends, so "--files a --files b" keeps both values, after whatever the vector held
          // before parsing.
          target->push_back(*value);
        }
      },
      option.target);
}

constexpr std::size_t HELP_COLUMN = 24;

// `words` in lines of at most `width` characters, the first starting at
// `first_column`, the others indented by `indent`; a long word overflows
// rather than breaks.
std::string wrap(const std::vector<std::string>& words, std::size_t first_column, std::size_t indent,
                 std::size_t width) {
  std::string out;
  std::size_t column = first_column;
  // True although `first_column` may be past 0: the first word gets no space before it and is
  // never moved to a new line.
  bool line_empty = true;
  for (const std::string& word : words) {
    // The 1 is the space before the word. With width 20 and column 16, "abc" ends at 20 and stays;
    // "abcd" would end at 21 and moves down.
    if (!line_empty && column + 1 + word.size() > width) {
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

// Splits at any whitespace, so line breaks and double blanks in a help text disappear before it is
// wrapped.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string list_entry(const std::string& invocation, std::string_view help) {
  std::string entry = "  " + invocation;
  // Keeps at least two blanks before the help. "  -h, --help" has 12 characters and gets 12
  // blanks; an entry of 22 still fits, and one of 23 puts its help on the next line.
  if (entry.size() + 2 <= HELP_COLUMN) {
    entry.append(HELP_COLUMN - entry.size(), ' ');
  } else {
    entry += '\n';
    entry.append(HELP_COLUMN, ' ');
  }
  return entry + wrap(split_words(help), HELP_COLUMN, HELP_COLUMN, TEXT_WIDTH) + "\n";
}

// Starts with its own blank, so a flag's empty part leaves no gap. A list option with metavar F
// gives " F [F ...]".
std::string value_part(const DeclaredOption& option) {
  if (!takes_value(option)) return "";
  const std::string metavar(option.metavar);
  if (std::holds_alternative<std::vector<std::string>*>(option.target)) return " " + metavar + " [" + metavar + " ...]";
  return " " + metavar;
}

// "-o OUTPUT, --output OUTPUT", as the help lists an option.
std::string invocation(const DeclaredOption& option) {
  std::string text;
  if (!option.short_name.empty()) text = std::string(option.short_name) + value_part(option) + ", ";
  return text + std::string(option.long_name) + value_part(option);
}

}  // namespace

// `rules` keeps the order of table.options, so the index parse_options reports is good for both.
// The names in `given` are views into the table's text, which must outlive the result.
BoundOptions bind_options(const OptionTable& table, const std::vector<std::string>& words) {
  std::vector<OptionRule> rules;
  for (const DeclaredOption& option : table.options)
    rules.push_back({option.short_name, option.long_name, takes_value(option)});

  BoundOptions bound;
  std::size_t positionals_taken = 0;
  // The list option whose values the next plain words still are.
  std::vector<std::string>* open_list = nullptr;
  OptionEvents events{
      .option =
          [&](std::size_t index, const std::optional<std::string>& value) {
            const DeclaredOption& option = table.options[index];
            if (const auto* stop = std::get_if<StopAction>(&option.target)) {
              // A stop action is not entered in `given`, and the words after it are not used;
              // options before it have already been assigned.
              bound.stop = *stop;
              return false;
            }
            bound.given.push_back(option.long_name);
            assign(option, rules[index], value);
            const auto* list = std::get_if<std::vector<std::string>*>(&option.target);
            // Any other option closes the list. With a list option "--files" and a flag "-v",
            // "--files a b -v c" puts a and b in the list, and c goes to the positionals.
            open_list = list != nullptr ? *list : nullptr;
            return true;
          },
      .positional =
          [&](const std::string& word) {
            if (open_list != nullptr) {
              open_list->push_back(word);
              return true;
            }
            // Once the positionals are full, a refused word ends up among parse_options'
            // unrecognized arguments.
            if (positionals_taken == table.positionals.size()) return false;
            *table.positionals[positionals_taken++].target = word;
            return true;
          },
      .after_separator = {},
  };
  if (table.after_separator != nullptr) {
    // Replaces what the vector held. Without a "--" on the command line this is not called, and
    // the vector stays as it was.
    events.after_separator = [&table](std::span<const std::string> rest) {
      table.after_separator->assign(rest.begin(), rest.end());
    };
  }
  parse_options(rules, words, events);
  return bound;
}

std::string value_text(const OptionTarget& target) {
  const auto number = [](double value) {
    char digits[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // at most 24 characters, so the buffer suffices and the error code needs no check.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    std::string text(digits, end);
    // Python's repr of a float keeps a ".0" where the value is whole.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
  };
  return std::visit(
      [&](const auto& held) -> std::string {
        using Held = std::remove_cvref_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, int*>) {
          return std::to_string(*held);
        } else if constexpr (std::is_same_v<Held, double*>) {
          return number(*held);
        } else if constexpr (std::is_same_v<Held, std::optional<int>*>) {
          return *held ? std::to_string(**held) : "";
        } else if constexpr (std::is_same_v<Held, std::optional<double>*>) {
          return *held ? number(**held) : "";
        } else if constexpr (std::is_same_v<Held, std::optional<std::string>*>) {
          return held->value_or("");
        } else {
          return "";  // a flag or a stop action holds no value
        }
      },
      target);
}

std::vector<std::string> usage_items(const OptionTable& table) {
  std::vector<std::string> items;
  for (const DeclaredOption& option : table.options) {
    if (option.in_usage == InUsage::left_out) continue;
    const std::string_view name = option.short_name.empty() ? option.long_name : option.short_name;
    const std::string item = std::string(name) + value_part(option);
    // Name and value form one item, blank included, so wrap can't break a line inside "[-o
    // OUTPUT]".
    items.push_back(option.in_usage == InUsage::required ? item : "[" + item + "]");
  }
  for (const DeclaredPositional& positional : table.positionals)
    items.push_back("[" + std::string(positional.name) + "]");
  if (table.after_separator != nullptr) items.push_back("[-- " + std::string(table.after_separator_name) + " ...]");
  return items;
}

// Later lines are indented by the length of `lead`: after "usage: bn3 " they start at column 11,
// under the first item.
std::string usage_line(std::string_view lead, const std::vector<std::string>& items, std::size_t width) {
  return std::string(lead) + wrap(items, lead.size(), lead.size(), width) + "\n";
}

std::string option_lists(const OptionTable& table) {
  std::string text;
  if (!table.positionals.empty()) {
    text += "positional arguments:\n";
    for (const DeclaredPositional& positional : table.positionals)
      text += list_entry(std::string(positional.name), positional.help);
    text += "\n";
  }
  text += "options:\n";
  for (const DeclaredOption& option : table.options) {
    // The default joins the help text before wrapping, so it breaks across lines with the rest.
    const std::string help = option.shows_default
                                 ? std::string(option.help) + " (default: " + value_text(option.target) + ")"
                                 : std::string(option.help);
    text += list_entry(invocation(option), help);
  }
  return text;
}

}  // namespace korvel::bn3
