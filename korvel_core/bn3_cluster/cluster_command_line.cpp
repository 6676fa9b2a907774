/*
 * Turns the words after the program's name into a Request. For a subcommand, parse_request creates
 * a struct of raw arguments, a table of pointers to its fields lets bn3::bind_options fill them,
 * and a second step checks the values and builds the request. Mistakes leave as OptionError, which
 * run() reports with the usage text and status 2. The sbatch and check tables also supply their
 * own usage lines, so parsing and usage share one description there.
 */
#include "bn3_cluster/cluster_command_line.hpp"

#include <algorithm>
#include <cstddef>

#include "bn3_cluster/batch_script.hpp"
#include "bn3_shared/command_line.hpp"
#include "bn3_shared/option_table.hpp"

namespace korvel::bn3_cluster {

namespace {

using bn3::OptionError;

// The prose of the help, in two parts around --cpus_per_task's default.
constexpr std::string_view HELP_TO_CPUS_DEFAULT =
    "\nSplits one bn3 analysis over the tasks of a Slurm job array.\n"
    "\n"
    "  plan       gathers the recordings as bn3 would, leaves out those that have a\n"
    "             result in OUT, and writes N file lists under OUT/.cluster/,\n"
    "             balanced by bytes of audio; recordings sharing a result name\n"
    "             share a list. It also says whether the model files are already\n"
    "             cached. With --embed the tasks run bn3-embed instead (--format\n"
    "             npz or csv, --detections), and a recording is finished when its\n"
    "             embeddings file (and with --detections its result) is there.\n"
    "  sbatch     writes the batch script for the plan's array\n"
    "             (OUT/.cluster/bn3-array.sh); each task runs bn3 --file_list\n"
    "             OUT/.cluster/list_<task> -o OUT --skip_existing_results\n"
    "             -t <CPUs of the task> and the BN3_OPTIONs. --cpus_per_task\n"
    "             (default ";
constexpr std::string_view HELP_FROM_CPUS_DEFAULT =
    "), --time, --mem, --partition, --account and\n"
    "             --max_running (tasks at once) become #SBATCH lines; --bn3 names\n"
    "             the bn3 program (default: the one beside bn3-cluster); --submit\n"
    "             submits it.\n"
    "  check      lists the planned recordings that have no result yet; status 1\n"
    "             if any. A second plan then covers only those.\n"
    "  --version  shows the version of bn3-cluster and of the ONNX Runtime its bn3\n"
    "             runs.\n";

// The options of each subcommand, bound to these fields.
struct PlanArguments {
  std::optional<std::string> output;
  std::optional<std::string> input;
  std::optional<std::string> file_list;
  // Optional, so that leaving --tasks out ("--tasks is required") and giving 0 ("must be at least
  // 1") get different messages.
  std::optional<int> tasks;
  bool embed = false;
  // Recorded even without --embed, so that plan_request can refuse the combination instead of
  // dropping it silently.
  std::optional<std::string> format;
  bool detections = false;
};

// Raw values as typed. Defaults and range checks wait for sbatch_request, which needs to know what
// was left out.
struct SbatchArguments {
  std::optional<std::string> output;
  std::optional<int> cpus_per_task;
  std::optional<std::string> time;
  std::optional<std::string> mem;
  std::optional<std::string> partition;
  std::optional<std::string> account;
  std::optional<int> max_running;
  std::optional<std::string> bn3;
  std::optional<std::string> script;
  bool submit = false;
  std::vector<std::string> passed_on;  // after "--"
};

struct CheckArguments {
  std::optional<std::string> output;
};

// The subcommands describe their options in prose (HELP_*), so the tables carry
// no help of their own.
const bn3::DeclaredOption HELP_OPTION{"-h", "--help", "", bn3::StopAction::help, "", bn3::InUsage::left_out};

// The entry holds the address of `target`, so the argument struct must outlive the table built
// around it.
bn3::DeclaredOption output_option(std::optional<std::string>& target) {
  return {"-o", "--output", "OUT", &target, "", bn3::InUsage::required};
}

// The table points into `args`: binding writes the struct's fields, and the table itself can be a
// temporary. A new option needs a field, an entry here and its handling in plan_request.
bn3::OptionTable plan_table(PlanArguments& args) {
  return {
      .options = {HELP_OPTION,
                  output_option(args.output),
                  {"", "--tasks", "N", &args.tasks},
                  {"", "--file_list", "F", &args.file_list},
                  {"", "--embed", "", &args.embed},
                  {"", "--format", "F", &args.format},
                  {"", "--detections", "", &args.detections}},
      .positionals = {{"INPUT", &args.input}},
  };
}

// Words after "--" are collected unread in passed_on, so bn3's options can't be mistaken for
// bn3-cluster's. checked_bn3_options parses them later.
bn3::OptionTable sbatch_table(SbatchArguments& args) {
  return {
      .options = {HELP_OPTION,
                  output_option(args.output),
                  {"", "--cpus_per_task", "N", &args.cpus_per_task},
                  {"", "--time", "T", &args.time},
                  {"", "--mem", "M", &args.mem},
                  {"", "--partition", "P", &args.partition},
                  {"", "--account", "A", &args.account},
                  {"", "--max_running", "K", &args.max_running},
                  {"", "--bn3", "PATH", &args.bn3},
                  {"", "--script", "FILE", &args.script},
                  {"", "--submit", "", &args.submit}},
      .after_separator = &args.passed_on,
      .after_separator_name = "BN3_OPTION",
  };
}

bn3::OptionTable check_table(CheckArguments& args) { return {.options = {HELP_OPTION, output_option(args.output)}}; }

// The sbatch line has always wrapped wider than bn3's 79 columns.
constexpr std::size_t SBATCH_USAGE_WIDTH = 90;

// The seven blanks that open the later lines match the width of "usage: ", so the three commands
// stand in one column.
std::string make_usage() {
  SbatchArguments sbatch;  // scratch: the texts read only the tables' names
  CheckArguments check;
  // Plan's items are required and one of them is a choice, which the table
  // doesn't describe: its line is written out.
  // The usage lines stay as hosts know them; --embed and its options are in the help.
  return "usage: bn3-cluster plan (INPUT | --file_list F) -o OUT --tasks N\n" +
         bn3::usage_line("       bn3-cluster sbatch ", bn3::usage_items(sbatch_table(sbatch)), SBATCH_USAGE_WIDTH) +
         bn3::usage_line("       bn3-cluster check ", bn3::usage_items(check_table(check)));
}

// Being [[noreturn]], it lets callers dereference a value right after a failed test was reported,
// and lets parse_request end without a return.
[[noreturn]] void usage_error(std::string message) { throw OptionError{std::move(message)}; }

// A count's value, checked once the options are all read, as the other
// mistakes of a request are.
int positive_count(const std::optional<int>& value, std::string_view name, int fallback) {
  // The fallback skips the range check on purpose: --max_running falls back to 0, meaning no
  // limit, while a typed 0 is refused.
  if (!value) return fallback;
  if (*value < 1) usage_error("argument " + std::string(name) + ": must be at least 1");
  return *value;
}

std::filesystem::path required_output(const std::optional<std::string>& output) {
  if (!bn3::non_empty(output)) usage_error("-o OUT is required");
  return *output;
}

// The options after "--", checked by bn3's own parser, so that a mistake
// shows before anything is queued. The tasks' lists, folder and threads are
// bn3-cluster's to set.
std::vector<std::string> checked_bn3_options(const std::vector<std::string>& options) {
  // The parser answers with a variant. Errors, help and version are each turned into a usage error
  // first, so the std::get below meets the parsed options.
  const auto parsed = bn3::parse_given_options(options);
  if (const auto* error = std::get_if<bn3::UsageError>(&parsed)) usage_error("bn3 option: " + error->message);
  if (std::holds_alternative<bn3::HelpRequested>(parsed)) usage_error("bn3 option: -h/--help has no place here");
  if (std::holds_alternative<bn3::VersionRequested>(parsed)) usage_error("bn3 option: --version has no place here");
  const bn3::GivenOptions& given_options = std::get<bn3::GivenOptions>(parsed);
  const bn3::Options& bn3 = given_options.options;
  // Looks up the options that were typed, by long name, so -t 8 is found as "--threads". The
  // parsed values alone could not tell a typed default from an omitted option.
  const auto was_given = [&given = given_options.given](std::string_view name) {
    return std::ranges::find(given, name) != given.end();
  };
  // INPUT is positional and has no option name to look up, so its value is tested instead.
  if (bn3.input) usage_error("bn3 option: an INPUT can't be given; the plan's lists name the recordings");
  if (was_given("--output")) usage_error("bn3 option: -o is the plan's folder, given to bn3-cluster itself");
  if (was_given("--file_list")) usage_error("bn3 option: --file_list is the plan's list of each task");
  if (was_given("--threads")) usage_error("bn3 option: -t/--threads follows --cpus_per_task");
  if (was_given("--species_list") || was_given("--taxonomy"))
    usage_error("bn3 option: the tasks analyse; --species_list and --taxonomy can't be given");
  // bn3's own rules for an analysis come first, then the model's limits on the prediction
  // settings.
  if (const auto problem = bn3::analysis_settings_problem(bn3)) usage_error("bn3 option: " + problem->message);
  // Every task would fail on them: refused before an array is written.
  if (const auto problem = model::acoustic_settings_problem(bn3::prediction_settings(bn3)))
    usage_error("bn3 option: " + *problem);
  // The words go back as typed, not as parsed: batch_script quotes each one and the task's bn3
  // parses them again.
  return options;
}

// Checks run in a fixed order and the first mistake is the one reported, so a request lacking both
// OUT and --tasks hears about OUT.
Request plan_request(const PlanArguments& args) {
  PlanRequest request;
  request.out = required_output(args.output);
  const bool has_input = bn3::non_empty(args.input);
  // Equal truth values mean both or neither were given, and either case is an error. Past this
  // line exactly one is set, which plan() relies on when it dereferences input.
  if (has_input == bn3::non_empty(args.file_list)) usage_error("give INPUT or --file_list, one of them");
  if (has_input) request.input = args.input;
  else request.file_list = args.file_list;
  if (!args.tasks) usage_error("--tasks is required");
  // The fallback of 1 is never used, since an absent --tasks was refused just above.
  request.tasks = positive_count(args.tasks, "--tasks", 1);
  if (!args.embed && (args.format || args.detections)) usage_error("--format and --detections go with --embed");
  if (args.format && *args.format != "npz" && *args.format != "csv") usage_error("--format must be npz or csv");
  // An unset format compares unequal to "csv", so --embed alone gives the same job as --format
  // npz. Without --embed the request keeps its default-constructed job.
  if (args.embed) request.job = embedding_job(args.format == "csv", args.detections);
  return request;
}

Request sbatch_request(const SbatchArguments& args) {
  SbatchRequest request;
  request.out = required_output(args.output);
  request.cpus_per_task = positive_count(args.cpus_per_task, "--cpus_per_task", DEFAULT_CPUS_PER_TASK);
  // 0 stands for no limit, and batch_script then leaves out the "%K" after the array range.
  request.max_running = positive_count(args.max_running, "--max_running", 0);
  // The pairs point at the optionals in `args`, and their order becomes the order of the #SBATCH
  // lines.
  const std::pair<std::string, const std::optional<std::string>*> directives[] = {
      {"time", &args.time}, {"mem", &args.mem}, {"partition", &args.partition}, {"account", &args.account}};
  for (const auto& [name, value] : directives) {
    // An option left out gets no #SBATCH line at all, which leaves the choice to Slurm's defaults.
    if (!*value) continue;
    // batch_script writes these values unquoted, so they must be checked here. For example, --time
    // 1-00:00:00 passes, while --mem "4 G" is refused for its blank.
    if (const std::string problem = directive_value_problem(**value); !problem.empty())
      usage_error("argument --" + name + ": " + problem);
    request.directives.emplace_back(name, **value);
  }
  request.bn3_options = checked_bn3_options(args.passed_on);
  // Both stay optional: sbatch() fills in the defaults, because the program's name depends on the
  // stored plan's job and the script's place on OUT.
  request.bn3 = args.bn3;
  request.script = args.script;
  request.submit = args.submit;
  return request;
}

}  // namespace

// The empty case must be refused before words[0] is read. --version counts only as the first word,
// whereas -h also works after a subcommand through its table.
Request parse_request(const std::vector<std::string>& words) {
  if (words.empty()) usage_error("a command is required: plan, sbatch or check");
  const std::string& command = words[0];
  if (command == "-h" || command == "--help") return HelpRequested{};
  if (command == "--version") return VersionRequested{};
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // Help ends the walk where it stands.
  if (command == "plan") {
    PlanArguments args;
    // The request is built only when the walk was not stopped, so "plan -h" shows the help instead
    // of complaining that OUT is missing.
    return bn3::bind_options(plan_table(args), rest).stop ? Request(HelpRequested{}) : plan_request(args);
  }
  if (command == "sbatch") {
    SbatchArguments args;
    return bn3::bind_options(sbatch_table(args), rest).stop ? Request(HelpRequested{}) : sbatch_request(args);
  }
  if (command == "check") {
    CheckArguments args;
    // As with the other commands, help is answered before -o is demanded.
    if (bn3::bind_options(check_table(args), rest).stop) return HelpRequested{};
    return CheckRequest{required_output(args.output)};
  }
  usage_error("unknown command '" + command + "' (choose from plan, sbatch, check)");
}

// sbatch_request adds each name at most once, so the first match is the only one. sbatch() uses
// this to compare --mem and --partition with the largest node before submitting.
std::optional<std::string> directive(const SbatchRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.directives) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The text is built on the first call and kept in a static, so the returned view stays valid after
// the call.
std::string_view usage_text() {
  static const std::string usage = make_usage();
  return usage;
}

// The number comes from DEFAULT_CPUS_PER_TASK, so changing that constant also changes the help.
std::string help_text() {
  return std::string(usage_text()) + std::string(HELP_TO_CPUS_DEFAULT) + std::to_string(DEFAULT_CPUS_PER_TASK) +
         std::string(HELP_FROM_CPUS_DEFAULT);
}

}  // namespace korvel::bn3_cluster
