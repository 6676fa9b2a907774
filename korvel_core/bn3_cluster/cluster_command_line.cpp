#include "cluster_command_line.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <span>

#include "batch_script.hpp"
#include "command_line.hpp"
#include "option_parser.hpp"

namespace korvel::bn3_cluster {

namespace {

using bn3::OptionError;
using bn3::OptionRule;

constexpr std::string_view USAGE =
    "usage: bn3-cluster plan (INPUT | --file_list F) -o OUT --tasks N\n"
    "       bn3-cluster sbatch -o OUT [--cpus_per_task N] [--time T] [--mem M] [--partition P]\n"
    "                          [--account A] [--max_running K] [--bn3 PATH] [--script FILE]\n"
    "                          [--submit] [-- BN3_OPTION ...]\n"
    "       bn3-cluster check -o OUT\n";

constexpr std::string_view HELP =
    "\nSplits one bn3 analysis over the tasks of a Slurm job array.\n"
    "\n"
    "  plan       gathers the recordings as bn3 would, leaves out those that have a\n"
    "             result in OUT, and writes N file lists under OUT/.cluster/,\n"
    "             balanced by bytes of audio; recordings sharing a result name\n"
    "             share a list. It also says whether the model files are already\n"
    "             cached.\n"
    "  sbatch     writes the batch script for the plan's array\n"
    "             (OUT/.cluster/bn3-array.sh); each task runs bn3 --file_list\n"
    "             OUT/.cluster/list_<task> -o OUT --skip_existing_results\n"
    "             -t <CPUs of the task> and the BN3_OPTIONs. --cpus_per_task\n"
    "             (default 4), --time, --mem, --partition, --account and\n"
    "             --max_running (tasks at once) become #SBATCH lines; --bn3 names\n"
    "             the bn3 program (default: the one beside bn3-cluster); --submit\n"
    "             submits it.\n"
    "  check      lists the planned recordings that have no result yet; status 1\n"
    "             if any. A second plan then covers only those.\n"
    "  --version  shows the version of bn3-cluster and of the ONNX Runtime its bn3\n"
    "             runs.\n";

constexpr OptionRule HELP_OPTION{"-h", "--help", false};
constexpr OptionRule OUTPUT{"-o", "--output", true};

constexpr std::array<OptionRule, 4> PLAN_OPTIONS{{
    HELP_OPTION,
    OUTPUT,
    {"", "--tasks", true},
    {"", "--file_list", true},
}};

constexpr std::array<OptionRule, 11> SBATCH_OPTIONS{{
    HELP_OPTION,
    OUTPUT,
    {"", "--cpus_per_task", true},
    {"", "--time", true},
    {"", "--mem", true},
    {"", "--partition", true},
    {"", "--account", true},
    {"", "--max_running", true},
    {"", "--bn3", true},
    {"", "--script", true},
    {"", "--submit", false},
}};

constexpr std::array<OptionRule, 2> CHECK_OPTIONS{{HELP_OPTION, OUTPUT}};

// Options whose value is a whole number.
constexpr std::array<std::string_view, 3> COUNTS{"--tasks", "--cpus_per_task", "--max_running"};

[[noreturn]] void usage_error(std::string message) { throw OptionError{std::move(message)}; }

// The words of one subcommand: option values by long name, positionals, and
// what follows "--".
struct Words {
  std::map<std::string_view, std::string> values;  // the last value wins; a flag has ""
  std::vector<std::string> positionals;
  std::vector<std::string> passed_on;  // after "--"

  std::optional<std::string> value(std::string_view name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
};

// nullopt when help was asked for.
std::optional<Words> read_words(std::span<const OptionRule> table, const std::vector<std::string>& words,
                                std::size_t max_positionals, bool passes_on) {
  Words read;
  const bool finished = bn3::parse_options(
      table, words,
      {
          .option =
              [&](std::size_t index, const std::optional<std::string>& value) {
                const OptionRule& option = table[index];
                if (option.long_name == HELP_OPTION.long_name) return false;
                // Counts are read as the walk meets them, as bn3 reads its numbers.
                if (value && std::ranges::find(COUNTS, option.long_name) != COUNTS.end())
                  (void)bn3::integer_value(option, *value);
                read.values[option.long_name] = value.value_or("");
                return true;
              },
          .positional =
              [&](const std::string& word) {
                if (read.positionals.size() >= max_positionals) return false;
                read.positionals.push_back(word);
                return true;
              },
          .after_separator =
              passes_on ? std::function<void(std::span<const std::string>)>([&](std::span<const std::string> rest) {
                read.passed_on.assign(rest.begin(), rest.end());
              })
                        : nullptr,
      });
  if (!finished) return std::nullopt;
  return read;
}

int count(const Words& words, std::span<const OptionRule> table, std::string_view name, int fallback, int smallest) {
  const auto text = words.value(name);
  if (!text) return fallback;
  for (const OptionRule& option : table) {
    if (option.long_name != name) continue;
    const int value = bn3::integer_value(option, *text);
    if (value < smallest)
      usage_error("argument " + std::string(name) + ": must be at least " + std::to_string(smallest));
    return value;
  }
  return fallback;
}

std::filesystem::path required_output(const Words& words) {
  const auto text = words.value("--output");
  if (!text || text->empty()) usage_error("-o OUT is required");
  return *text;
}

// The options after "--", checked by bn3's own parser, so that a mistake
// shows before anything is queued. The tasks' lists, folder and threads are
// bn3-cluster's to set.
std::vector<std::string> checked_bn3_options(const std::vector<std::string>& options) {
  const auto parsed = bn3::parse_given_options(options);
  if (const auto* error = std::get_if<bn3::UsageError>(&parsed)) usage_error("bn3 option: " + error->message);
  if (std::holds_alternative<bn3::HelpRequested>(parsed)) usage_error("bn3 option: -h/--help has no place here");
  if (std::holds_alternative<bn3::VersionRequested>(parsed)) usage_error("bn3 option: --version has no place here");
  const bn3::GivenOptions& given_options = std::get<bn3::GivenOptions>(parsed);
  const bn3::Options& bn3 = given_options.options;
  const auto was_given = [&given = given_options.given](std::string_view name) {
    return std::ranges::find(given, name) != given.end();
  };
  if (bn3.input) usage_error("bn3 option: an INPUT can't be given; the plan's lists name the recordings");
  if (was_given("--output")) usage_error("bn3 option: -o is the plan's folder, given to bn3-cluster itself");
  if (was_given("--file_list")) usage_error("bn3 option: --file_list is the plan's list of each task");
  if (was_given("--threads")) usage_error("bn3 option: -t/--threads follows --cpus_per_task");
  if (was_given("--species_list") || was_given("--taxonomy"))
    usage_error("bn3 option: the tasks analyse; --species_list and --taxonomy can't be given");
  if (const auto problem = bn3::analysis_settings_problem(bn3)) usage_error("bn3 option: " + problem->message);
  return options;
}

Request plan_request(const Words& words) {
  PlanRequest request;
  request.out = required_output(words);
  const auto file_list = words.value("--file_list");
  const bool has_input = !words.positionals.empty() && !words.positionals[0].empty();
  const bool has_list = file_list && !file_list->empty();
  if (has_input == has_list) usage_error("give INPUT or --file_list, one of them");
  if (has_input) request.input = words.positionals[0];
  else request.file_list = file_list;
  if (!words.value("--tasks")) usage_error("--tasks is required");
  request.tasks = count(words, PLAN_OPTIONS, "--tasks", 1, 1);
  return request;
}

Request sbatch_request(const Words& words) {
  SbatchRequest request;
  request.out = required_output(words);
  request.cpus_per_task = count(words, SBATCH_OPTIONS, "--cpus_per_task", DEFAULT_CPUS_PER_TASK, 1);
  request.max_running = count(words, SBATCH_OPTIONS, "--max_running", 0, 1);
  for (const std::string name : {"time", "mem", "partition", "account"}) {
    const auto value = words.value("--" + name);
    if (!value) continue;
    if (const std::string problem = directive_value_problem(*value); !problem.empty())
      usage_error("argument --" + name + ": " + problem);
    request.directives.emplace_back(name, *value);
  }
  request.bn3_options = checked_bn3_options(words.passed_on);
  request.bn3 = words.value("--bn3");
  request.script = words.value("--script");
  request.submit = words.value("--submit").has_value();
  return request;
}

}  // namespace

Request parse_request(const std::vector<std::string>& words) {
  if (words.empty()) usage_error("a command is required: plan, sbatch or check");
  const std::string& command = words[0];
  if (command == "-h" || command == "--help") return HelpWanted{};
  if (command == "--version") return VersionWanted{};
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "plan") {
    const auto read = read_words(PLAN_OPTIONS, rest, 1, false);
    return read ? plan_request(*read) : Request(HelpWanted{});
  }
  if (command == "sbatch") {
    const auto read = read_words(SBATCH_OPTIONS, rest, 0, true);
    return read ? sbatch_request(*read) : Request(HelpWanted{});
  }
  if (command == "check") {
    const auto read = read_words(CHECK_OPTIONS, rest, 0, false);
    if (!read) return HelpWanted{};
    return CheckRequest{required_output(*read)};
  }
  usage_error("unknown command '" + command + "' (choose from plan, sbatch, check)");
}

std::optional<std::string> directive(const SbatchRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.directives) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string_view usage_text() { return USAGE; }
std::string help_text() { return std::string(USAGE) + std::string(HELP); }

}  // namespace korvel::bn3_cluster
