/*
 * Drives a command line through the stages a run takes: parsing into options, help, version or a
 * usage error, then the choice of one command, then the call of that command with the parsed
 * options. Two helpers turn the parse result, a variant, into plain options or a message, so most
 * tests are tables of arguments against expected values. The rest covers how console lines are
 * escaped and routed, and how the descendants of a process are found, for which the test forks
 * real processes.
 */
#include "bn3/process_control.hpp"
#include "bn3_shared/command_line.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bn3_shared/console.hpp"
#include "string_console.hpp"

namespace korvel::bn3 {
namespace {

using Arguments = std::vector<std::string>;

// Any result other than options is recorded as a failure that names its kind. ADD_FAILURE doesn't
// stop the test, so default options are returned and the caller's own checks still run instead of
// std::get throwing.
Options parsed_options(const Arguments& arguments) {
  const ParseResult result = parse_arguments(arguments);
  if (const auto* error = std::get_if<UsageError>(&result)) ADD_FAILURE() << "usage error: " << error->message;
  if (std::holds_alternative<HelpRequested>(result)) ADD_FAILURE() << "help requested";
  if (std::holds_alternative<VersionRequested>(result)) ADD_FAILURE() << "version requested";
  return std::holds_alternative<Options>(result) ? std::get<Options>(result) : Options{};
}

// The text for the case without an error equals no expected message, so a line that parses by
// mistake shows up as a plain mismatch in the caller's comparison.
std::string usage_error(const Arguments& arguments) {
  const ParseResult result = parse_arguments(arguments);
  const auto* error = std::get_if<UsageError>(&result);
  return error ? error->message : "<no usage error>";
}

TEST(CliParseArguments, AcceptsEveryWayOfWritingAValue) {
  // The check is a function because the cases look at different fields of different types.
  struct Case {
    Arguments arguments;
    std::function<void(const Options&)> check;
  };
  // A prefix is enough when one option alone has it, as "--thr" does for --threads. Short options
  // take the value attached, with or without "=", so "-t8" and "-t=8" both give 8. Of a repeated
  // option the last value stands: "-b 2 -b 16" gives 16. "-5" and "-" count as the input rather
  // than as options, and after "--" even "--lat" does. "-my folder" passes as a value although it
  // starts with a dash.
  const std::vector<Case> cases{
      {{"--threads", "8"}, [](const Options& o) { EXPECT_EQ(o.threads, 8); }},
      {{"--thr=8"}, [](const Options& o) { EXPECT_EQ(o.threads, 8); }},
      {{"--thr", "8"}, [](const Options& o) { EXPECT_EQ(o.threads, 8); }},
      {{"-t8"}, [](const Options& o) { EXPECT_EQ(o.threads, 8); }},
      {{"-t=8"}, [](const Options& o) { EXPECT_EQ(o.threads, 8); }},
      {{"-ofolder"}, [](const Options& o) { EXPECT_EQ(o.output, "folder"); }},
      {{"--output="}, [](const Options& o) { EXPECT_EQ(o.output, ""); }},
      {{"-b", "2", "-b", "16"}, [](const Options& o) { EXPECT_EQ(o.batch_size, 16); }},
      {{"--lon", "-71.5", "--lat", "-33.9"},
       [](const Options& o) {
         // "-71.5" starts with a dash but reads as a number, so it is the value of --lon and not
         // an unknown option.
         EXPECT_EQ(o.lon, -71.5);
         EXPECT_EQ(o.lat, -33.9);
       }},
      {{"--week", "-1", "--fmin", "-5"},
       [](const Options& o) {
         EXPECT_EQ(o.week, -1);
         EXPECT_EQ(o.fmin, -5);
       }},
      {{"--lat", "-.5", "--lon", "-1e2"},
       [](const Options& o) {
         // The same holds for numbers without a leading digit and with an exponent: "-.5" is -0.5
         // and "-1e2" is -100.
         EXPECT_EQ(o.lat, -0.5);
         EXPECT_EQ(o.lon, -100.0);
       }},
      {{"--lat", "0", "--lon", "0"},
       [](const Options& o) {
         EXPECT_EQ(o.lat, 0.0);
         EXPECT_EQ(o.lon, 0.0);
       }},
      {{"--min_conf", " +0.25 ", "--fmax", "+12000"},
       [](const Options& o) {
         // Blanks around a number and a leading plus sign are accepted. 0.25 has an exact binary
         // form, so comparing with EXPECT_EQ is sound here.
         EXPECT_EQ(o.min_conf, 0.25);
         EXPECT_EQ(o.fmax, 12000);
       }},
      {{"--min_conf", "nan"}, [](const Options& o) { EXPECT_TRUE(std::isnan(o.min_conf)); }},
      {{"--audio_speed", "1e999"}, [](const Options& o) { EXPECT_TRUE(std::isinf(o.audio_speed)); }},
      {{"--sk"}, [](const Options& o) { EXPECT_TRUE(o.skip_existing_results); }},
      {{"in", "-o", "out"},
       [](const Options& o) {
         // The input may stand before or after the options, as this case and the next one show.
         EXPECT_EQ(o.input, "in");
         EXPECT_EQ(o.output, "out");
       }},
      {{"-o", "out", "in"}, [](const Options& o) { EXPECT_EQ(o.input, "in"); }},
      {{"-5"}, [](const Options& o) { EXPECT_EQ(o.input, "-5"); }},
      {{"-"}, [](const Options& o) { EXPECT_EQ(o.input, "-"); }},
      {{"--", "--lat"}, [](const Options& o) { EXPECT_EQ(o.input, "--lat"); }},
      {{"-o", "-my folder"}, [](const Options& o) { EXPECT_EQ(o.output, "-my folder"); }},
      {{"--species_list", "", "--taxonomy", "t.txt", "--file_list", "f.txt"},
       [](const Options& o) {
         // An empty value is accepted by the parser. Whether it counts as given is settled later,
         // in choose_command.
         EXPECT_EQ(o.species_list, "");
         EXPECT_EQ(o.taxonomy, "t.txt");
         EXPECT_EQ(o.file_list, "f.txt");
       }},
  };
  for (const Case& c : cases) {
    // The failures arise inside parsed_options and the lambdas, so without this trace they would
    // not say which arguments were being parsed.
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    c.check(parsed_options(c.arguments));
  }
}

TEST(CliParseArguments, RejectsMalformedCommandLines) {
  // Text that is no number and a number too large for int get different messages: -2147483649 is
  // one below the smallest 32-bit int and is "out of range", while "1.5" is "invalid". An
  // ambiguous prefix lists its candidates, and it is reported even behind "-h". The first free
  // argument is the input, so of "a -o out b c" the words "b c" are left over.
  const std::vector<std::pair<Arguments, std::string>> cases{
      {{"--threads", "x"}, "argument -t/--threads: invalid int value: 'x'"},
      {{"-t1.5"}, "argument -t/--threads: invalid int value: '1.5'"},
      {{"--week", ""}, "argument --week: invalid int value: ''"},
      {{"--fmax", "99999999999"}, "argument --fmax: int value out of range: '99999999999'"},
      {{"--fmin=-2147483649"}, "argument --fmin: int value out of range: '-2147483649'"},
      {{"--min_conf", "abc"}, "argument --min_conf: invalid float value: 'abc'"},
      {{"--lat", "1,5"}, "argument --lat: invalid float value: '1,5'"},
      {{"--lat", "nan(1)"}, "argument --lat: invalid float value: 'nan(1)'"},
      {{"--lat"}, "argument --lat: expected one argument"},
      {{"-o", "--lat", "1"}, "argument -o/--output: expected one argument"},
      {{"--lon", "-x"}, "argument --lon: expected one argument"},
      {{"--output", "--", "x"}, "argument -o/--output: expected one argument"},
      {{"--s", "x"}, "ambiguous option: --s could match --skip_existing_results, --species_list, --sf_thresh"},
      {{"--f=1"}, "ambiguous option: --f=1 could match --fmin, --fmax, --file_list"},
      {{"-h", "--s"}, "ambiguous option: --s could match --skip_existing_results, --species_list, --sf_thresh"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"a", "-o", "out", "b", "c"}, "unrecognized arguments: b c"},
      {{"--skip_existing_results=yes"}, "argument --skip_existing_results: ignored explicit argument 'yes'"},
  };
  for (const auto& [arguments, message] : cases) {
    // The full message is compared, so rewording one in the parser means changing it here too.
    EXPECT_EQ(usage_error(arguments), message) << ::testing::PrintToString(arguments);
  }
}

TEST(CliParseArguments, HelpWinsOverLaterMistakesOnly) {
  // Help ends the parse where it stands, so the bad value in "-h --threads x" is not reached. In
  // "a b --help" the surplus "b" comes earlier but doesn't prevent the help either.
  for (const Arguments& arguments :
       std::vector<Arguments>{{"-h"}, {"--help"}, {"--he"}, {"-h", "--threads", "x"}, {"a", "b", "--help"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_arguments(arguments)))
        << ::testing::PrintToString(arguments);
  }
  // With the order turned round, the bad value is met first and wins over the help request.
  EXPECT_EQ(usage_error({"--threads", "x", "-h"}), "argument -t/--threads: invalid int value: 'x'");
}

TEST(CliParseArguments, ReportsWhichOptionsWereGivenAsTheyWereWritten) {
  // A value equal to the default is still a choice; the input is no option.
  const auto parsed = parse_given_options({"-t4", "--min=0.1", "--skip", "--threads", "2", "--", "in"});
  // std::get would throw on another alternative, so the test stops here with a readable failure
  // instead.
  ASSERT_TRUE(std::holds_alternative<GivenOptions>(parsed));
  const auto& [options, given] = std::get<GivenOptions>(parsed);
  // Names are reported in full and in the order written, whichever form was used: "-t4" becomes
  // "--threads" and "--min=0.1" becomes "--min_conf". An option given twice appears twice.
  EXPECT_EQ(given, (std::vector<std::string_view>{"--threads", "--min_conf", "--skip_existing_results", "--threads"}));
  // Both "-t4" and "--threads 2" were given, and the later one sets the value.
  EXPECT_EQ(options.threads, 2);
  EXPECT_EQ(options.input, "in");
  // Help and usage errors come through this entry point as they do through parse_arguments.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_given_options({"-t", "2", "-h"})));
  const auto error = parse_given_options({"-t", "x"});
  ASSERT_TRUE(std::holds_alternative<UsageError>(error));
  EXPECT_EQ(std::get<UsageError>(error).message, "argument -t/--threads: invalid int value: 'x'");
}

TEST(CliParseArguments, VersionEndsTheParseWhereItStandsAsHelpDoes) {
  const auto version = [](const Arguments& arguments) {
    return std::holds_alternative<VersionRequested>(parse_arguments(arguments));
  };
  // "--v" works as a prefix of --version. What follows the flag is not looked at, neither the bad
  // thread count nor the later "-h".
  for (const Arguments& arguments : std::vector<Arguments>{{"--version"},
                                                           {"--v"},
                                                           {"--version", "--threads", "x"},
                                                           {"in", "-o", "out", "--version"},
                                                           {"--taxonomy", "t.txt", "--version", "-h"}}) {
    EXPECT_TRUE(version(arguments)) << ::testing::PrintToString(arguments);
  }
  // Of help and version, the one written first decides.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_arguments({"-h", "--version"})));
  // "-v" was never an option, and a value for the flag is refused as for any flag.
  const std::vector<std::pair<Arguments, std::string>> errors{
      {{"--threads", "x", "--version"}, "argument -t/--threads: invalid int value: 'x'"},
      {{"-v"}, "unrecognized arguments: -v"},
      {{"--version=1"}, "argument --version: ignored explicit argument '1'"},
      {{"--", "--version"}, "INPUT and -o are required"},
  };
  for (const auto& [arguments, message] : errors) {
    const ParseResult result = parse_arguments(arguments);
    // "-- --version" parses without an error, with "--version" as the input, so its message has to
    // come from choose_command, which misses the output folder. The other lines fail in the
    // parser. If a command were chosen instead, std::get would throw and fail the test.
    const std::string got = std::holds_alternative<Options>(result)
                                ? std::get<UsageError>(choose_command(std::get<Options>(result))).message
                                : usage_error(arguments);
    EXPECT_EQ(got, message) << ::testing::PrintToString(arguments);
  }
}

TEST(CliHelpText, ListsEveryOptionInDeclarationOrder) {
  const std::string help = help_text();
  EXPECT_NE(help.find("\nBirdNET V3.0 for Korvel\n"), std::string::npos);
  // The search starts at the options section, since the usage summary ahead of it names options
  // too.
  std::size_t position = help.find("options:");
  for (const char* name : {"--help", "--version", "--output", "--min_conf", "--overlap", "--fmin", "--fmax",
                           "--audio_speed", "--threads", "--batch_size", "--skip_existing_results", "--species_list",
                           "--lat", "--lon", "--week", "--sf_thresh", "--taxonomy", "--file_list"}) {
    // The entry itself, not a mention in another option's help ("--lat/--lon").
    std::size_t found = help.find(name, position);
    // An entry's name is followed by a blank or a line end. In "--lat/--lon" the "/" after "--lat"
    // rules the match out, and the loop moves on. At the very end of the text the index yields a
    // null character, which is no separator either.
    while (found != std::string::npos &&
           std::string(" \n").find(help[found + std::strlen(name)]) == std::string::npos) {
      found = help.find(name, found + 1);
    }
    // Without a match there is no position to go on from, so the test ends here.
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GT(found, position) << name;
    // The next name is searched from this entry on, which is what makes the loop check the order
    // and not just the presence.
    position = found;
  }
  // rfind with position 0 can match at the start alone, so this asks whether the text begins with
  // the given words.
  EXPECT_EQ(help.rfind("usage: bn3 ", 0), 0u);
  // The summary, which every usage error repeats, stays as it was without --version.
  EXPECT_EQ(usage_text().find("version"), std::string::npos);
  // The help opens with the usage summary word for word, so the two can't drift apart.
  EXPECT_EQ(help.rfind(usage_text(), 0), 0u);
}

// Folds both outcomes of choose_command into one string, so that a table can hold command names
// and error messages in the same column.
std::string choice_or_error(const Options& options) {
  const auto choice = choose_command(options);
  if (const auto* error = std::get_if<UsageError>(&choice)) return error->message;
  switch (std::get<CommandChoice>(choice)) {
    case CommandChoice::taxonomy:
      return "taxonomy";
    case CommandChoice::species_list:
      return "species_list";
    case CommandChoice::analyse:
      return "analyse";
  }
  // Reached just for an enum value outside the three cases above, and no table row expects this
  // text.
  return "?";
}

TEST(CliChooseCommand, TaxonomyThenSpeciesListThenAnalysisChecks) {
  const std::string needs_place = "--species_list needs --lat and --lon";
  const std::string needs_io = "INPUT and -o are required";
  const std::string bad_overlap = "overlap must be 0-2.9 s (V3.0 uses 3 s windows)";
  // The order of precedence is taxonomy, species list, analysis, and checks belong to the chosen
  // command: a bad overlap doesn't matter to the first two. An empty string counts as not given,
  // while latitude and longitude 0 count as given. For the overlap, 2.95 passes and 3 is refused,
  // as are negative values, NaN and infinity.
  const std::vector<std::pair<Arguments, std::string>> cases{
      {{"--taxonomy", "tax.csv", "--overlap", "5"}, "taxonomy"},
      {{"--taxonomy", "tax.csv", "--species_list", "s.txt"}, "taxonomy"},
      {{"--taxonomy", "", "--species_list", "s.txt", "--lat", "1", "--lon", "2"}, "species_list"},
      {{"--species_list", "s.txt", "--lat", "0", "--lon", "0"}, "species_list"},
      {{"--species_list", "s.txt", "--lat", "52.1"}, needs_place},
      {{"--species_list", "s.txt", "--lon", "13.4"}, needs_place},
      {{"--species_list", "s.txt", "--lat", "1", "--lon", "2", "--overlap", "9"}, "species_list"},
      {{"--species_list", "", "--lat", "1", "--lon", "2"}, needs_io},
      {{"--species_list", "", "in", "-o", "out"}, "analyse"},
      {{"--file_list", "files.txt", "-o", "out"}, "analyse"},
      {{"--file_list", "", "-o", "out"}, needs_io},
      {{"in"}, needs_io},
      {{"-o", "out"}, needs_io},
      {{"in", "-o", ""}, needs_io},
      {{"", "-o", "out"}, needs_io},
      {{"in", "-o", "out", "--overlap", "0"}, "analyse"},
      {{"in", "-o", "out", "--overlap", "2.95"}, "analyse"},
      {{"in", "-o", "out", "--overlap", "3"}, bad_overlap},
      {{"in", "-o", "out", "--overlap", "-0.5"}, bad_overlap},
      {{"in", "-o", "out", "--overlap", "nan"}, bad_overlap},
      {{"in", "-o", "out", "--overlap", "inf"}, bad_overlap},
  };
  for (const auto& [arguments, expected] : cases) {
    EXPECT_EQ(choice_or_error(parsed_options(arguments)), expected) << ::testing::PrintToString(arguments);
  }
}

TEST(CliMain, CallsOnlyTheChosenCommandWithTheParsedOptions) {
  std::vector<std::string> calls;
  Options received;
  // Builds a fake command that logs its name, keeps the options it got and returns a status of its
  // own. Name and status are captured by value because these parameters are gone once record
  // returns; calls and received live in the test and are captured by reference.
  const auto record = [&](std::string name, int status) {
    return [&calls, &received, name, status](const Options& args, const Console& console) {
      calls.push_back(name);
      received = args;
      // The byte 0xFF comes out as "?" just in UTF-8 mode, so the expected "taxonomy ?" shows that
      // the switch happens before the command runs.
      console.print_line(name + " \xFF");  // the console is in UTF-8 mode by now
      return status;
    };
  };
  test::StringConsole out;
  // The commands are told apart by position, and three different statuses would expose a mix-up.
  const Commands commands{record("analyse", 3), record("species_list", 4), record("taxonomy", 5)};

  // Both a taxonomy and a species list are given; the status 5 shows that the first was run and
  // that its status is passed on unchanged.
  EXPECT_EQ(run_command_line({"--taxonomy", "t.txt", "--species_list", "s.txt"}, commands, out.console()), 5);
  EXPECT_EQ(run_command_line({"--species_list", "s.txt", "--lat", "0", "--lon", "0"}, commands, out.console()), 4);
  EXPECT_EQ(run_command_line({"--file_list", "f.txt", "-o", "out", "-t2"}, commands, out.console()), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"taxonomy", "species_list", "analyse"}));
  // Each call overwrites received, so these are the options of the last command line.
  EXPECT_EQ(received.file_list, "f.txt");
  EXPECT_EQ(received.threads, 2);
  EXPECT_EQ(out.take_out(), "taxonomy ?\nspecies_list ?\nanalyse ?\n");
}

TEST(ConsoleLines, AreEscapedOnceAndBytesThatAreNotUtf8BecomeQuestionMarksAfterTheSwitch) {
  test::StringConsole out;
  // The text holds a backslash, a real line break and a byte that is not UTF-8. Before the switch
  // that byte is written as the four characters \xff, afterwards as one "?".
  out.console().print_line("a\\n\nb\xff");
  out.console().switch_to_utf8();
  out.console().print_line("a\\n\nb\xff");
  // The backslash is doubled and the line break becomes a backslash and an "n". The backslashes
  // that the escaping adds are not escaped again, and the one real line break per call is the end
  // of the line.
  EXPECT_EQ(out.take_out(), "a\\\\n\\nb\\xff\na\\\\n\\nb?\n");
}

TEST(ConsoleLines, TheLibrarysProgressAndNotesGoToTheErrorSideALineEach) {
  test::StringConsole out;
  const model::MessageSink messages = out.console().library_messages();
  messages(model::MessageKind::progress, "Downloading geo model v3.0 (15.5 MB) from https://host/geo.onnx");
  messages(model::MessageKind::note, "Waiting for another process\nthat is downloading");
  // Nothing may reach the standard output, so that what a reader parses there stays free of the
  // library's messages.
  EXPECT_EQ(out.take_out(), "");
  // The break inside the second message is escaped, which keeps one message on one line.
  EXPECT_EQ(out.take_err(),
            "Downloading geo model v3.0 (15.5 MB) from https://host/geo.onnx\n"
            "Waiting for another process\\nthat is downloading\n");
}

TEST(CliListDescendants, FindsChildrenThenGrandchildren) {
  // The test learns the grandchild's process id through this pipe, since fork returns it to the
  // child alone.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      // The two forked processes sleep until they are killed. They must not return from here, or
      // they would go on running the tests as copies of this process.
      for (;;) pause();
    }
    (void)!write(ready[1], &grandchild, sizeof grandchild);
    for (;;) pause();
  }
  pid_t grandchild = 0;
  // The read blocks until the child has written, and the child writes after its fork, so both
  // processes exist when the list is taken.
  ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(ready[0]);
  close(ready[1]);

  const std::vector<pid_t> found = list_descendants(getpid());
  // Both are killed before the result is checked, so a wrong list leaves no sleeping processes
  // behind.
  kill(grandchild, SIGKILL);
  kill(child, SIGKILL);
  // Just the child can be waited for here, as the grandchild is not a child of this process.
  waitpid(child, nullptr, 0);
  // The comparison is exact: the child comes before the grandchild, and another descendant of the
  // test process would fail it.
  EXPECT_EQ(found, (std::vector<pid_t>{child, grandchild}));
}

}  // namespace
}  // namespace korvel::bn3
