// Written by hand: the host relies on exact rules (unique long-option
// prefixes, "-t8", negative numbers as values, which mistakes are usage
// errors and how they are worded) that no C++ option library reproduces as a
// whole.
#include "bn3_shared/option_parser.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <variant>

namespace korvel::bn3 {

namespace {

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // Text of blanks alone ends here: `first` is npos, and substr would throw on it.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// std::from_chars reads a leading '-' but no '+', so "+5" has to become "5" first. "+-5" keeps its
// plus and fails to parse, where stripping would let it through as -5.
std::string_view strip_plus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

struct Positional {};
struct Separator {};  // "--"
struct Unknown {};
struct Matched {
  std::size_t option = 0;
  // nullopt when the word carried no value, which sends parse_options to the next word.
  // "--output=" carries an empty string, and that counts as a value.
  std::optional<std::string> explicit_value;
};
using Token = std::variant<Positional, Separator, Unknown, Matched>;

// "-5", "-.5", "-71.5", "-1e3": values, not options.
bool looks_like_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  // The first characters are tested because parse_decimal alone would also accept "-inf" and
  // "-nan".
  const bool starts_numeric =
      (arg[1] >= '0' && arg[1] <= '9') || (arg[1] == '.' && arg.size() > 2 && arg[2] >= '0' && arg[2] <= '9');
  return starts_numeric && parse_decimal(arg).has_value();
}

std::optional<std::size_t> find_exact(std::span<const OptionRule> table, std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (name == table[i].short_name || name == table[i].long_name) return i;
  }
  return std::nullopt;
}

// The order of the tests decides the result. An exact name comes before prefixes, so with "--out"
// and "--output" in one table, "--out" is not ambiguous. Throws OptionError only for an ambiguous
// word; one that fits nothing becomes Unknown, so that parse_options can report all of them
// together.
Token classify(std::span<const OptionRule> table, const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return Positional{};
  if (const auto option = find_exact(table, arg)) return Matched{*option, std::nullopt};
  if (arg.size() == 1) return Positional{};  // "-" names standard input by convention
  // An exact name before '=' is looked up ahead of the joined short form below, so "-t=8" gives
  // "8" and not "=8".
  if (const auto equals = arg.find('='); equals != std::string::npos) {
    if (const auto option = find_exact(table, std::string_view(arg).substr(0, equals))) {
      return Matched{*option, arg.substr(equals + 1)};
    }
  }

  struct Candidate {
    std::size_t option;
    std::string_view name;
    std::optional<std::string> explicit_value;
  };
  std::vector<Candidate> candidates;
  if (arg[1] == '-') {
    // A long option by any prefix of its name, the value after '='.
    const auto equals = arg.find('=');
    // Without '=', `equals` is npos and the prefix is the whole word.
    const std::string_view prefix = std::string_view(arg).substr(0, equals);
    const std::optional<std::string> value =
        equals == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(equals + 1));
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].long_name.starts_with(prefix)) candidates.push_back({i, table[i].long_name, value});
    }
  } else {
    // A short option with its value joined: "-t8", "-ofolder".
    const std::string_view short_prefix = std::string_view(arg).substr(0, 2);
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (!table[i].short_name.empty() && table[i].short_name == short_prefix) {
        candidates.push_back({i, table[i].short_name, arg.substr(2)});
      }
    }
  }

  if (candidates.size() > 1) {
    std::string names;
    for (const Candidate& candidate : candidates) {
      if (!names.empty()) names += ", ";
      names += candidate.name;
    }
    throw OptionError{"ambiguous option: " + arg + " could match " + names};
  }
  if (candidates.size() == 1) return Matched{candidates.front().option, candidates.front().explicit_value};
  // Tried after the table, so a declared option "-5" would win over the number.
  if (looks_like_negative_number(arg)) return Positional{};
  // An argument with a blank in it is a value (a file name), not a mistyped option.
  if (arg.find(' ') != std::string::npos) return Positional{};
  return Unknown{};
}

}  // namespace

bool parse_options(std::span<const OptionRule> table, const std::vector<std::string>& words,
                   const OptionEvents& events) {
  std::vector<Token> tokens;
  // words.size() stands for "no separator yet"; the test `separator < i` below can't hold until
  // one is found.
  std::size_t separator = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (separator == words.size() && words[i] == "--") {
      tokens.emplace_back(Separator{});
      separator = i;
    } else {
      // Words after the first "--" are plain whatever they look like: in "a -- -x --", both "-x"
      // and the second "--" become Positional.
      tokens.push_back(separator < i ? Token(Positional{}) : classify(table, words[i]));
    }
  }

  // With a handler for the rest, the walk ends before "--". Without one it runs to the last word,
  // and only the "--" itself is skipped.
  const std::size_t end = events.after_separator ? separator : words.size();
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < end; ++i) {
    const std::string& word = words[i];
    if (std::holds_alternative<Separator>(tokens[i])) continue;
    if (std::holds_alternative<Positional>(tokens[i])) {
      if (!events.positional(word)) unrecognized.push_back(word);
      continue;
    }
    if (std::holds_alternative<Unknown>(tokens[i])) {
      unrecognized.push_back(word);
      continue;
    }
    const Matched& match = std::get<Matched>(tokens[i]);
    const OptionRule& option = table[match.option];
    std::optional<std::string> value;
    if (!option.takes_value) {
      // A flag can get a value from "--help=x" or, through the joined short form, from "-hx".
      if (match.explicit_value) {
        throw OptionError{"argument " + display_name(option) + ": ignored explicit argument '" + *match.explicit_value +
                          "'"};
      }
    } else if (match.explicit_value) {
      value = match.explicit_value;
    } else if (i + 1 < end && std::holds_alternative<Positional>(tokens[i + 1])) {
      // Advancing `i` uses the word up, so it does not reach `positional` as well. Only a
      // Positional token qualifies: "-t -5" takes "-5", while "-t -- 8" is an error because "--"
      // is a Separator.
      value = words[++i];
    } else {
      throw OptionError{"argument " + display_name(option) + ": expected one argument"};
    }
    // Leaves before the unrecognized words are reported, so help asked for after a mistyped option
    // is still given.
    if (!events.option(match.option, value)) return false;
  }

  // Reported after the walk, so one message names them all. By then the handlers have run for the
  // recognized words, but `after_separator` has not.
  if (!unrecognized.empty()) {
    std::string message = "unrecognized arguments:";
    for (const std::string& word : unrecognized) message += " " + word;
    throw OptionError{message};
  }
  if (events.after_separator && separator < words.size()) {
    events.after_separator(std::span<const std::string>(words).subspan(separator + 1));
  }
  return true;
}

std::string display_name(const OptionRule& option) {
  return option.short_name.empty() ? std::string(option.long_name)
                                   : std::string(option.short_name) + "/" + std::string(option.long_name);
}

int integer_value(const OptionRule& option, const std::string& raw) {
  const std::string_view text = strip_plus(trim_ascii_space(raw));
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars moves `end` past all the digits even when the number doesn't fit, so "99999999999"
  // is out of range, while "99999999999x" falls through to the invalid case.
  if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
    throw OptionError{"argument " + display_name(option) + ": int value out of range: '" + raw + "'"};
  }
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw OptionError{"argument " + display_name(option) + ": invalid int value: '" + raw + "'"};
  }
  return value;
}

// "inf" and "nan" are read as numbers too, so a caller that needs a finite value has to check for
// it.
std::optional<double> parse_decimal(std::string_view raw) {
  const std::string_view text = strip_plus(trim_ascii_space(raw));
  // from_chars also reads "nan(...)", which no user means.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the range, so "1e999x" is no number rather than infinity.
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars leaves `value` unchanged when out of range, so strtod supplies the rounded result:
  // infinity for "1e999", zero for "1e-999". It needs the copy because a string_view need not end
  // in a NUL.
  if (error == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (error != std::errc()) return std::nullopt;
  return value;
}

double decimal_value(const OptionRule& option, const std::string& raw) {
  const std::optional<double> value = parse_decimal(raw);
  if (!value) throw OptionError{"argument " + display_name(option) + ": invalid float value: '" + raw + "'"};
  return *value;
}

}  // namespace korvel::bn3
