// The declared option table both programs bind through: each kind of field,
// the record of what was given, the stop actions, positionals and the words
// after "--", and the usage and help texts made from a table.
#include "bn3_shared/option_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::bn3 {
namespace {

using Words = std::vector<std::string>;

// What the table binds into. The optionals tell "never given" from any value, and level and scale
// start at values of their own so that an untouched default shows.
struct Fields {
  std::optional<std::string> name;
  std::optional<int> count;
  int level = 7;
  std::optional<double> ratio;
  double scale = 1.5;
  bool flag = false;
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::vector<std::string> rest;
};

// The table holds pointers into f, so f must outlive it and stay where it is. The order of the
// entries is also the order of the usage items.
OptionTable table_over(Fields& f) {
  return {
      .options =
          {
              {"-h", "--help", "", StopAction::help, "show this help"},
              {"", "--version", "", StopAction::version, "show the version", InUsage::left_out},
              {"-n", "--name", "NAME", &f.name, "a name"},
              {"", "--count", "N", &f.count, "how many", InUsage::required},
              {"-l", "--level", "LEVEL", &f.level, "a level"},
              {"", "--ratio", "R", &f.ratio, "a ratio"},
              {"", "--scale", "S", &f.scale, "a scale"},
              {"", "--flag", "", &f.flag, "a flag"},
          },
      .positionals = {{"first", &f.first, "the first word"}, {"second", &f.second, "the second word"}},
      .after_separator = &f.rest,
      .after_separator_name = "REST",
  };
}

// An absent value shows as "-" and text gets quotes, so a name given as empty ('') differs from
// one never given.
template <class T>
std::string shown(const std::optional<T>& value) {
  if (!value) return "-";
  // std::to_string has no overload for std::string, so the choice must be made at compile time.
  if constexpr (std::is_same_v<T, std::string>) return "'" + *value + "'";
  else return std::to_string(*value);
}

// What a walk over `words` leaves, as one line a table can expect.
std::string outcome(const Words& words) {
  Fields f;
  try {
    // Values go straight into f, while bound keeps only the names given and the stop. The table is
    // a temporary and ends with this statement, so the names read below must not refer to storage
    // it owns.
    const BoundOptions bound = bind_options(table_over(f), words);
    std::string text = "name=" + shown(f.name) + " count=" + shown(f.count) + " level=" + std::to_string(f.level) +
                       " ratio=" + shown(f.ratio) + " scale=" + std::to_string(f.scale) + (f.flag ? " flag" : "") +
                       " first=" + shown(f.first) + " second=" + shown(f.second);
    for (const std::string& word : f.rest) text += " [" + word + "]";
    text += " given:";
    for (const std::string_view name : bound.given) text += " " + std::string(name);
    if (bound.stop == StopAction::help) text += " stop=help";
    if (bound.stop == StopAction::version) text += " stop=version";
    return text;
  } catch (const OptionError& e) {
    // On an error only the message is compared, not the fields bound before it.
    return "error: " + e.message;
  }
}

TEST(OptionTable, BindsEachKindOfFieldAndRecordsWhatWasGiven) {
  // The first row passes without --count: its required mark changes the usage text, not the
  // binding. In the second, "-nx" joins a value to a short name, "--lev" is enough of a prefix to
  // pick --level, and numbers may carry a plus sign or a leading space; given still records the
  // full long names. "1e3" is a valid scale but no valid level. In the last row, "c" finds no free
  // positional and is reported together with the unknown option.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, "name=- count=- level=7 ratio=- scale=1.500000 first=- second=- given:"},
      {{"-nx", "--count", "+3", "--lev=-2", "--ratio", " .5", "--scale", "1e3", "--flag", "a", "b"},
       "name='x' count=3 level=-2 ratio=0.500000 scale=1000.000000 flag first='a' second='b' "
       "given: --name --count --level --ratio --scale --flag"},
      // The last value wins; each occurrence is recorded.
      {{"--count=1", "-l", "1", "--count", "2", "--name="},
       "name='' count=2 level=1 ratio=- scale=1.500000 first=- second=- given: --count --level --count --name"},
      {{"a", "--", "b", "-h", "--bogus"},
       "name=- count=- level=7 ratio=- scale=1.500000 first='a' second=- [b] [-h] [--bogus] given:"},
      // A stop ends the walk where it stands: the bad number after it is never read.
      {{"--flag", "-h", "--count", "x"},
       "name=- count=- level=7 ratio=- scale=1.500000 flag first=- second=- given: --flag stop=help"},
      {{"--vers", "-h"}, "name=- count=- level=7 ratio=- scale=1.500000 first=- second=- given: stop=version"},
      // Numbers are read as they are met, so the first bad one is reported.
      {{"--ratio", "y", "--count", "x"}, "error: argument --ratio: invalid float value: 'y'"},
      {{"--count", "x", "--ratio", "y"}, "error: argument --count: invalid int value: 'x'"},
      {{"-l", "1e3"}, "error: argument -l/--level: invalid int value: '1e3'"},
      {{"--flag=1"}, "error: argument --flag: ignored explicit argument '1'"},
      {{"a", "b", "c", "--bogus"}, "error: unrecognized arguments: c --bogus"},
  };
  for (const auto& [words, expected] : cases) {
    std::string line;
    for (const std::string& word : words) line += " " + word;
    EXPECT_EQ(outcome(words), expected) << line;
  }
}

TEST(OptionTable, UsageAndHelpAreMadeFromTheTable) {
  Fields f;
  const OptionTable table = table_over(f);
  // Brackets mark what may be left out, so only --count stands bare. --version is missing because
  // its entry asks for that.
  EXPECT_EQ(usage_items(table), (Words{"[-h]", "[-n NAME]", "--count N", "[-l LEVEL]", "[--ratio R]", "[--scale S]",
                                       "[--flag]", "[first]", "[second]", "[-- REST ...]"}));
  // Items stay whole; later lines start under the first item. The second line
  // is exactly as wide as allowed.
  EXPECT_EQ(usage_line("usage: p ", {"[-h]", "[-n NAME]", "--count N", "[--flag]"}, 27),
            "usage: p [-h] [-n NAME]\n"
            "         --count N [--flag]\n");
  // An item too wide for the limit is neither cut nor moved off the first line. In the call above,
  // the second line is 9 columns of indent, 9 for "--count N", a space and 8 for "[--flag]", which
  // makes 27.
  EXPECT_EQ(usage_line("usage: p ", {"[--a-very-long-item-that-overflows]", "[-h]"}, 20),
            "usage: p [--a-very-long-item-that-overflows]\n"
            "         [-h]\n");

  Fields g;
  // Only texts are made from this table and nothing is bound, so two options can share g.name.
  OptionTable small{.options = {{"-n", "--name", "NAME", &g.name,
                                 "a name long enough that its help runs past the right edge of the text once"},
                                {"", "--a_very_long_option", "VALUE", &g.name, "its help starts on a line of its own"},
                                {"", "--flag", "", &g.flag, "a flag"}},
                    .positionals = {{"first", &g.first, "the first word"}}};
  // Help starts after 24 columns. "  -n NAME, --name NAME" takes 22 and leaves the two spaces
  // between; "  --a_very_long_option VALUE" takes 28, so its help moves to the next line. The
  // first help line ends at column 76, and " edge" would bring it to 81.
  EXPECT_EQ(option_lists(small),
            "positional arguments:\n"
            "  first                 the first word\n"
            "\n"
            "options:\n"
            "  -n NAME, --name NAME  a name long enough that its help runs past the right\n"
            "                        edge of the text once\n"
            "  --a_very_long_option VALUE\n"
            "                        its help starts on a line of its own\n"
            "  --flag                a flag\n");
}

// A help that shows its default prints what the record holds when the help
// is made, numbers as Python prints them, so a default is said only where the
// record sets it.
TEST(OptionTable, HelpShowsTheDefaultTheRecordHolds) {
  struct Defaults {
    int whole = 15000;
    int negative = -1;
    double fraction = 0.03;
    double round = 1.0;
    double zero = 0.0;
    std::optional<int> none;
  } d;
  const OptionTable table{.options = {with_default({"", "--whole", "W", &d.whole, "w"}),
                                      with_default({"", "--negative", "N", &d.negative, "n"}),
                                      with_default({"", "--fraction", "F", &d.fraction, "f"}),
                                      with_default({"", "--round", "R", &d.round, "r"}),
                                      with_default({"", "--zero", "Z", &d.zero, "z"}),
                                      {"", "--plain", "P", &d.whole, "p"}}};
  EXPECT_EQ(option_lists(table),
            "options:\n"
            "  --whole W             w (default: 15000)\n"
            "  --negative N          n (default: -1)\n"
            "  --fraction F          f (default: 0.03)\n"
            "  --round R             r (default: 1.0)\n"
            "  --zero Z              z (default: 0.0)\n"
            "  --plain P             p\n");
  d.fraction = 0.25;
  EXPECT_NE(option_lists(table).find("f (default: 0.25)"), std::string::npos);
  EXPECT_EQ(value_text(&d.none), "");
}

}  // namespace
}  // namespace korvel::bn3
