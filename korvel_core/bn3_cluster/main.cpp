// bn3-cluster: one bn3 job split over the tasks of a Slurm job array.
//
//   bn3-cluster plan (INPUT | --file_list F) -o OUT --tasks N
//   bn3-cluster sbatch -o OUT [options] [--submit] [-- BN3_OPTION ...]
//   bn3-cluster check -o OUT
//
// The recordings are gathered and named exactly as bn3 does it (the bn3
// library's inputs unit), and progress is judged the way bn3 judges it: by
// the result files in OUT.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "command_line.hpp"
#include "console.hpp"
#include "inputs.hpp"
#include "model_cache.hpp"
#include "plan_state.hpp"
#include "planner.hpp"
#include "version.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvel::bn3::Console;
using namespace korvel::bn3_cluster;

constexpr std::string_view PROGRAM = "bn3-cluster";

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
    "  --version  shows the version of bn3-cluster and of the ONNX Runtime it runs.\n";

struct UsageError {
  std::string message;
};

[[noreturn]] void usage_error(const std::string& message) { throw UsageError{message}; }

// The parsed words of one subcommand: "--name value", "--name=value", "-o value",
// flags, positionals and whatever follows "--".
struct Arguments {
  std::vector<std::string> positionals;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> passed_on;
  bool help = false;

  std::optional<std::string> value(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
};

Arguments parse(const std::vector<std::string>& words, const std::set<std::string>& valued,
                const std::set<std::string>& flags, bool passes_on) {
  Arguments args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (word == "--") {
      if (!passes_on) usage_error("unexpected '--'");
      args.passed_on.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (word == "-h" || word == "--help") {
      args.help = true;
      continue;
    }
    if (word.size() < 2 || word[0] != '-') {
      args.positionals.push_back(word);
      continue;
    }
    std::optional<std::string> inline_value;
    if (const auto eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      inline_value = word.substr(eq + 1);
      word.resize(eq);
    }
    if (word == "-o") word = "--output";
    if (flags.contains(word) && !inline_value) {
      args.flags.insert(word);
    } else if (valued.contains(word)) {
      if (!inline_value) {
        if (i + 1 >= words.size()) usage_error("argument " + word + ": expected one argument");
        inline_value = words[++i];
      }
      args.values[word] = *inline_value;
    } else {
      usage_error("unrecognized argument: " + words[i]);
    }
  }
  return args;
}

int to_int(const Arguments& args, const std::string& name, int fallback, int smallest) {
  const auto text = args.value(name);
  if (!text) return fallback;
  int value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size())
    usage_error("argument " + name + ": invalid int value: '" + *text + "'");
  if (value < smallest) usage_error("argument " + name + ": must be at least " + std::to_string(smallest));
  return value;
}

std::string required(const Arguments& args, const std::string& name) {
  const auto text = args.value(name);
  if (!text || text->empty()) usage_error(name == "--output" ? "-o OUT is required" : name + " is required");
  return *text;
}

void say_cache_status(const Console& console) {
  fs::path root;
  try {
    root = model_cache_folder();
  } catch (const std::exception& e) {
    console.print_line(std::string("Model cache: can't tell where it is (") + e.what() + ")");
    return;
  }
  const std::vector<MissingModelFile> missing = missing_acoustic_files(root);
  if (missing.empty()) {
    console.print_line("Model files cached in " + root.string() + ": the tasks load them without downloading");
    return;
  }
  console.print_line("Model files not yet cached in " + root.string() + ":");
  for (const auto& file : missing) console.print_line("  " + file.what + " (" + file.path.string() + ")");
  console.print_line(
      "The first task to need a file downloads it once (~570 MB in all) while the others wait for it on a "
      "lock file beside it; that needs a file system on which the nodes can lock a file.");
  console.print_line("To fetch them before submitting instead, run once on this machine: bn3 --taxonomy taxonomy.txt");
}

int plan(const Arguments& args, const Console& console) {
  const fs::path out = required(args, "--output");
  const auto file_list = args.value("--file_list");
  if (args.positionals.size() > 1) usage_error("unrecognized arguments: " + args.positionals[1]);
  const bool has_input = !args.positionals.empty() && !args.positionals[0].empty();
  const bool has_list = file_list && !file_list->empty();
  if (has_input == has_list) usage_error("give INPUT or --file_list, one of them");
  if (!args.value("--tasks")) usage_error("--tasks is required");
  const int tasks = to_int(args, "--tasks", 1, 1);

  const std::vector<fs::path> found =
      has_list ? korvel::bn3::read_file_list(*file_list, console) : korvel::bn3::collect_audio(args.positionals[0]);
  console.print_line("Found " + std::to_string(found.size()) + " files to analyze");

  const Gathered gathered = leave_out_finished(found, out);
  const std::vector<Recording>& todo = gathered.todo;
  const std::size_t done = gathered.done;
  const auto& unlistable = gathered.unlistable;
  if (done > 0) console.print_line("Skipping " + std::to_string(done) + " already analysed");
  if (!unlistable.empty()) {
    for (const auto& [path, reason] : unlistable)
      console.print_error_line("Can't go in a file list, " + reason + ": " + escaped(path));
    console.print_error_line(std::string(PROGRAM) + ": error: " + std::to_string(unlistable.size()) +
                             " recording(s) can't be named in a bn3 file list; rename them or analyse them with bn3 "
                             "directly. No plan was written.");
    return 1;
  }

  const std::vector<TaskList> lists = split_into_lists(todo, out, tasks);
  write_plan(out, new_plan_id(), lists);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    console.print_line("list_" + std::to_string(k) + ": " + std::to_string(lists[k].recordings.size()) + " files, " +
                       size_text(lists[k].bytes));
  }
  const fs::path state = state_folder(out);
  if (lists.empty()) {
    console.print_line("Nothing left to analyse; the plan in " + state.string() + " is empty");
    return 0;
  }
  std::string summary = "Planned " + std::to_string(todo.size()) + " files in " + std::to_string(lists.size()) +
                        " lists in " + state.string();
  if (lists.size() < static_cast<std::size_t>(tasks))
    summary += " (not " + std::to_string(tasks) + ": recordings sharing a result name count as one)";
  console.print_line(summary);
  say_cache_status(console);
  return 0;
}

// The bn3 options every task gets: checked by bn3's own parser now, so a
// mistake shows before anything is queued.
std::vector<std::string> checked_bn3_options(const std::vector<std::string>& options) {
  constexpr int UNSET = -7;  // no user asks for -7 threads, and if so it is refused below
  std::vector<std::string> probe = {"--threads=" + std::to_string(UNSET)};
  probe.insert(probe.end(), options.begin(), options.end());
  const auto parsed = korvel::bn3::parse_arguments(probe);
  if (const auto* error = std::get_if<korvel::bn3::UsageError>(&parsed)) usage_error("bn3 option: " + error->message);
  if (std::holds_alternative<korvel::bn3::HelpRequested>(parsed))
    usage_error("bn3 option: -h/--help has no place here");
  if (std::holds_alternative<korvel::bn3::VersionRequested>(parsed))
    usage_error("bn3 option: --version has no place here");
  korvel::bn3::Options bn3 = std::get<korvel::bn3::Options>(parsed);
  if (bn3.input) usage_error("bn3 option: an INPUT can't be given; the plan's lists name the recordings");
  if (bn3.output) usage_error("bn3 option: -o is the plan's folder, given to bn3-cluster itself");
  if (bn3.file_list) usage_error("bn3 option: --file_list is the plan's list of each task");
  if (bn3.threads != UNSET) usage_error("bn3 option: -t/--threads follows --cpus_per_task");
  if (bn3.species_list || bn3.taxonomy)
    usage_error("bn3 option: the tasks analyse; --species_list and --taxonomy can't be given");
  bn3.input = "x";
  bn3.output = "y";
  bn3.threads = 1;
  const auto choice = korvel::bn3::choose_command(bn3);
  if (const auto* error = std::get_if<korvel::bn3::UsageError>(&choice)) usage_error("bn3 option: " + error->message);
  return options;
}

fs::path own_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// Runs `sbatch --parsable SCRIPT` without a shell; returns the job id.
std::optional<std::string> submit(const fs::path& script, const Console& console) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::string program = "sbatch", parsable = "--parsable", path = script.native();
  char* argv[] = {program.data(), parsable.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "sbatch", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_ends[0]);
  if (spawned != 0) {
    console.print_error_line(std::string(PROGRAM) + ": error: can't run sbatch: " + std::strerror(spawned));
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    console.print_error_line(std::string(PROGRAM) + ": error: sbatch refused the script " + script.string());
    return std::nullopt;
  }
  const std::size_t end = output.find_first_of(";\r\n");
  return output.substr(0, end);
}

int sbatch(const Arguments& args, const Console& console) {
  if (!args.positionals.empty()) usage_error("unrecognized arguments: " + args.positionals[0]);
  const fs::path out = required(args, "--output");
  ScriptSettings settings;
  settings.cpus_per_task = to_int(args, "--cpus_per_task", 4, 1);
  settings.max_running = to_int(args, "--max_running", 0, 1);
  for (const std::string name : {"time", "mem", "partition", "account"}) {
    const auto value = args.value("--" + name);
    if (!value) continue;
    if (const std::string problem = directive_value_problem(*value); !problem.empty())
      usage_error("argument --" + name + ": " + problem);
    settings.directives.emplace_back(name, *value);
  }
  settings.bn3_options = checked_bn3_options(args.passed_on);

  fs::path bn3 = args.value("--bn3").value_or((own_folder() / "bn3").native());
  bn3 = korvel::bn3::absolute_text(bn3);
  struct stat st{};
  if (::stat(bn3.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(bn3.c_str(), X_OK) != 0)
    usage_error("argument --bn3: no bn3 program at " + bn3.string() + "; name it with --bn3");
  settings.bn3 = bn3;

  StoredPlan stored;
  try {
    stored = read_plan(out);
  } catch (const PlanError& e) {
    usage_error(e.what());
  }
  if (stored.lists.empty()) {
    console.print_error_line(std::string(PROGRAM) + ": error: the plan in " + state_folder(out).string() +
                             " has nothing left to analyse; nothing to submit");
    return 1;
  }
  settings.out_dir = korvel::bn3::absolute_text(out);
  settings.plan_id = stored.id;
  settings.tasks = stored.lists.size();
  settings.model_cache = model_cache_folder();
  for (const auto& path : {settings.out_dir.native(), settings.bn3.native(), settings.model_cache.native()}) {
    if (const auto reason = unlistable_reason(path))
      usage_error("the path " + escaped(path) + " can't be used in the batch script: " + *reason);
  }

  const fs::path script =
      korvel::bn3::absolute_text(args.value("--script").value_or((state_folder(out) / SCRIPT_NAME).native()));
  fs::create_directories(state_folder(out) / "logs");
  write_text_atomically(script, batch_script(settings));
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  console.print_line("Wrote " + script.string() + ": " + std::to_string(settings.tasks) + " tasks, " +
                     std::to_string(settings.cpus_per_task) + " CPUs each, model files from " +
                     settings.model_cache.string());
  if (!args.flags.contains("--submit")) {
    console.print_line("Submit with: sbatch " + shell_quote(script.native()));
    return 0;
  }
  const auto job = submit(script, console);
  if (!job) return 1;
  console.print_line("Submitted job " + *job + " with " + std::to_string(settings.tasks) + " tasks");
  return 0;
}

int check(const Arguments& args, const Console& console) {
  if (!args.positionals.empty()) usage_error("unrecognized arguments: " + args.positionals[0]);
  const fs::path out = required(args, "--output");
  StoredPlan stored;
  try {
    stored = read_plan(out);
  } catch (const PlanError& e) {
    usage_error(e.what());
  }
  std::size_t planned = 0;
  std::size_t missing = 0;
  for (std::size_t k = 0; k < stored.lists.size(); ++k) {
    for (const auto& path : stored.lists[k]) {
      ++planned;
      if (korvel::bn3::has_result(out, path)) continue;
      ++missing;
      console.print_line("No result (list_" + std::to_string(k) + "): " + path);
    }
  }
  if (missing == 0) {
    console.print_line("All " + std::to_string(planned) + " planned files have a result");
    return 0;
  }
  console.print_line(std::to_string(missing) + " of " + std::to_string(planned) +
                     " planned files have no result; bn3-cluster plan again covers them");
  return 1;
}

int run(const std::vector<std::string>& words, Console& console) {
  if (words.empty()) usage_error("a command is required: plan, sbatch or check");
  const std::string& command = words[0];
  if (command == "-h" || command == "--help") {
    console.print_text(std::string(USAGE) + std::string(HELP));
    return 0;
  }
  if (command == "--version") {
    console.print_text(korvel::bn3::version_text(PROGRAM));
    return 0;
  }
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  Arguments args;
  int (*chosen)(const Arguments&, const Console&) = nullptr;
  if (command == "plan") {
    args = parse(rest, {"--output", "--tasks", "--file_list"}, {}, false);
    chosen = plan;
  } else if (command == "sbatch") {
    args = parse(rest,
                 {"--output", "--cpus_per_task", "--time", "--mem", "--partition", "--account", "--max_running",
                  "--bn3", "--script"},
                 {"--submit"}, true);
    chosen = sbatch;
  } else if (command == "check") {
    args = parse(rest, {"--output"}, {}, false);
    chosen = check;
  } else {
    usage_error("unknown command '" + command + "' (choose from plan, sbatch, check)");
  }
  if (args.help) {
    console.print_text(std::string(USAGE) + std::string(HELP));
    return 0;
  }
  console.switch_to_utf8();
  return chosen(args, console);
}

}  // namespace

int main(int argc, char** argv) {
  Console console = Console::standard_streams();
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc), console);
  } catch (const UsageError& e) {
    // The usage text is ours and spans lines; only the message is escaped.
    console.print_error_text(USAGE);
    console.print_error_line(std::string(PROGRAM) + ": error: " + e.message);
    return 2;
  } catch (const std::exception& e) {
    console.print_error_line(std::string(PROGRAM) + ": error: " + e.what());
    return 1;
  }
}
