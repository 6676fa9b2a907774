#include "bn3_cluster/cluster_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "bn3_cluster/batch_script.hpp"
#include "bn3_cluster/plan_state.hpp"
#include "bn3_cluster/planner.hpp"
#include "bn3_cluster/shell_quote.hpp"
#include "bn3_cluster/slurm.hpp"
#include "bn3_shared/inputs.hpp"
#include "bn3_shared/option_parser.hpp"
#include "bn3_shared/recording_outputs.hpp"
#include "bn3_shared/version.hpp"
#include "common/atomic_write.hpp"
#include "common/file_lock.hpp"
#include "common/utf8.hpp"
#include "model_library.hpp"

namespace korvel::bn3_cluster {

namespace {

namespace fs = std::filesystem;
using bn3::Console;

[[noreturn]] void usage_error(std::string message) { throw bn3::OptionError{std::move(message)}; }

void error_line(const Console& console, const std::string& message) {
  console.print_error_line(std::string(PROGRAM) + ": error: " + message);
}

void say_cache_status(const Console& console) {
  fs::path root;
  try {
    root = model::app_data_folder();
  } catch (const std::exception& e) {
    console.print_line(std::string("Model cache: can't tell where it is (") + e.what() + ")");
    return;
  }
  const model::ModelKind kinds[] = {model::ModelKind::acoustic};
  const std::vector<model::MissingFile> missing = model::missing_files(root, kinds);
  if (missing.empty()) {
    console.print_line("Model files cached in " + root.string() + ": the tasks load them without downloading");
    return;
  }
  console.print_line("Model files not yet cached in " + root.string() + ":");
  for (const auto& file : missing) console.print_line("  " + file.description + " (" + file.path.string() + ")");
  console.print_line(
      "The first task to need a file downloads it once (~570 MB in all) while the others wait for it on a "
      "lock file beside it; that needs a file system on which the nodes can lock a file.");
  console.print_line("To fetch them before submitting instead, run once on this machine: bn3 --taxonomy taxonomy.txt");
}

// No plan at all is a usage error (OUT names the wrong folder); a damaged
// one is reported in one line, with status 1.
StoredPlan plan_of(const fs::path& out) {
  try {
    return read_plan(out);
  } catch (const PlanMissing& e) {
    usage_error(e.what());
  }
}

fs::path own_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// The ONNX Runtime release that the bn3 beside this program reports. The
// tasks run that bn3; this program itself links no inference library, so a
// login node needs none to plan.
std::string runtime_of_tasks() {
  const fs::path bn3 = own_folder() / "bn3";
  const ProgramRun run = run_program({bn3.native(), "--version"}, true);
  constexpr std::string_view HEAD = "ONNX Runtime ";
  if (run.start_error == 0 && run.exit_status == 0) {
    const std::string_view out = run.output;
    if (const auto at = out.find(HEAD); at != std::string_view::npos && (at == 0 || out[at - 1] == '\n')) {
      const std::string_view rest = out.substr(at + HEAD.size());
      return std::string(rest.substr(0, rest.find('\n')));
    }
  }
  return "unknown (no bn3 to ask at " + bn3.string() + ")";
}

// The bn3 program the tasks run, made absolute; a usage error unless it is an
// executable regular file.
fs::path bn3_program(const SbatchRequest& request, const ClusterJob& job) {
  const fs::path bn3 = bn3::absolute_text(request.bn3.value_or((own_folder() / job.program).native()));
  struct stat st{};
  if (::stat(bn3.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(bn3.c_str(), X_OK) != 0)
    usage_error("argument --bn3: no " + job.program + " program at " + bn3.string() + "; name it with --bn3");
  return bn3;
}

// The line a person copies into a shell. Its quoting has no backslash, so
// the console's escaping leaves it one shell word whatever the name holds,
// and anything it escapes stays inside single quotes, inert. A name whose
// only escape would be a doubled backslash is shown as it is (still one line
// and unambiguous), so that the pasted line names the file.
void say_submit_line(const fs::path& script, const Console& console) {
  const std::string line = "Submit with: sbatch " + shell_quote_for_pasting(script.native());
  std::string without_backslashes = script.native();
  std::erase(without_backslashes, '\\');
  if (common::escape_controls(without_backslashes) == without_backslashes) console.print_text(line + "\n");
  else console.print_line(line);
}

// Submits with `sbatch --parsable SCRIPT`; returns the job id.
std::optional<std::string> submit(const fs::path& script, const Console& console) {
  const ProgramRun run = run_program({"sbatch", "--parsable", script.native()});
  if (run.start_error != 0) {
    error_line(console, std::string("can't run sbatch: ") + std::strerror(run.start_error));
    return std::nullopt;
  }
  if (run.exit_status != 0) {
    error_line(console, "sbatch refused the script " + script.string());
    return std::nullopt;
  }
  return run.output.substr(0, run.output.find_first_of(";\r\n"));
}

}  // namespace

int plan(const PlanRequest& request, const Console& console) {
  const fs::path& out = request.out;
  if (const auto problem = plan_folder_problem(out)) {
    error_line(console, *problem + ". No plan was written.");
    return 1;
  }
  // Held from the gathering to the record, so that a plan made at the same
  // time is refused rather than mixed with this one.
  const common::FileLock planning = lock_for_planning(out);
  const std::vector<fs::path> found = request.file_list ? bn3::read_file_list(*request.file_list, console)
                                                        : bn3::collect_audio(*request.input, console);
  console.print_line("Found " + std::to_string(found.size()) + " files to analyze");

  const Gathered gathered = leave_out_finished(found, out, request.job.outputs);
  if (gathered.done > 0) console.print_line("Skipping " + std::to_string(gathered.done) + " already analysed");
  if (!gathered.unlistable.empty()) {
    for (const auto& [path, reason] : gathered.unlistable)
      console.print_error_line("Can't go in a file list, " + reason + ": " + path);
    error_line(console, std::to_string(gathered.unlistable.size()) +
                            " recording(s) can't be named in a bn3 file list; rename them or analyse them with bn3 "
                            "directly. No plan was written.");
    return 1;
  }

  // As bn3 reports them at the end of its job: these would only block a task.
  for (const auto& path : gathered.unreadable) console.print_line("Could not read " + path.native());

  const std::vector<TaskList> lists = split_into_lists(gathered.todo, out, request.tasks);
  write_plan(out, new_plan_id(), lists, request.job);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    console.print_line("list_" + std::to_string(k) + ": " + std::to_string(lists[k].recordings.size()) + " files, " +
                       size_text(lists[k].bytes));
  }
  const fs::path state = state_folder(out);
  if (lists.empty()) {
    console.print_line("Nothing left to analyse; the plan in " + state.string() + " is empty");
    return 0;
  }
  std::string summary = "Planned " + std::to_string(gathered.todo.size()) + " files in " +
                        std::to_string(lists.size()) + " lists in " + state.string();
  if (lists.size() < static_cast<std::size_t>(request.tasks))
    summary += " (not " + std::to_string(request.tasks) + ": recordings sharing a result name count as one)";
  console.print_line(summary);
  say_cache_status(console);
  return 0;
}

int sbatch(const SbatchRequest& request, const Console& console) {
  const fs::path& out = request.out;
  ScriptSettings settings;
  settings.cpus_per_task = request.cpus_per_task;
  settings.max_running = request.max_running;
  settings.directives = request.directives;
  const StoredPlan stored = plan_of(out);
  settings.bn3_options = stored.job.options;
  settings.bn3_options.insert(settings.bn3_options.end(), request.bn3_options.begin(), request.bn3_options.end());
  settings.bn3 = bn3_program(request, stored.job);

  if (stored.lists.empty()) {
    error_line(console,
               "the plan in " + state_folder(out).string() + " has nothing left to analyse; nothing to submit");
    return 1;
  }
  settings.out_dir = bn3::absolute_text(out);
  settings.plan_id = stored.id;
  settings.list_digests = stored.digests;
  settings.model_cache = model::app_data_folder();
  for (const auto& path : {settings.out_dir.native(), settings.bn3.native(), settings.model_cache.native()}) {
    if (const auto reason = unlistable_reason(path))
      usage_error("the path " + path + " can't be used in the batch script: " + *reason);
  }
  if (request.submit) {
    // A task larger than every node of its partition is never refused by
    // Slurm: it waits for ever (reason PartitionConfig).
    const auto partition = directive(request, "partition");
    if (const auto largest = largest_node(partition)) {
      if (const std::string problem =
              oversized_request_problem(request.cpus_per_task, directive(request, "mem"), partition, *largest);
          !problem.empty()) {
        error_line(console, problem + ". Nothing was submitted.");
        return 1;
      }
    }
  }

  const fs::path script = bn3::absolute_text(request.script.value_or((state_folder(out) / SCRIPT_NAME).native()));
  fs::create_directories(state_folder(out) / "logs");
  common::write_text_atomically(script, batch_script(settings));
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  const std::size_t tasks = settings.list_digests.size();
  console.print_line("Wrote " + script.string() + ": " + std::to_string(tasks) + " tasks, " +
                     std::to_string(settings.cpus_per_task) + " CPUs each, model files from " +
                     settings.model_cache.string());
  if (!request.submit) {
    say_submit_line(script, console);
    return 0;
  }
  const auto job = submit(script, console);
  if (!job) return 1;
  console.print_line("Submitted job " + *job + " with " + std::to_string(tasks) + " tasks");
  return 0;
}

int check(const CheckRequest& request, const Console& console) {
  const StoredPlan stored = plan_of(request.out);
  std::size_t planned = 0;
  std::size_t missing = 0;
  for (std::size_t k = 0; k < stored.lists.size(); ++k) {
    for (const auto& path : stored.lists[k]) {
      ++planned;
      if (bn3::is_finished(request.out, path, stored.job.outputs)) continue;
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
  try {
    const Request request = parse_request(words);
    if (std::holds_alternative<HelpRequested>(request)) {
      console.print_text(help_text());
      return 0;
    }
    if (std::holds_alternative<VersionRequested>(request)) {
      console.print_text(bn3::version_text("bn3-cluster", runtime_of_tasks()));
      return 0;
    }
    // No switch to UTF-8 with '?': a person reads these lines, and a name's
    // bytes that are not UTF-8 are more use to them escaped as \xNN.
    if (const auto* plan_request = std::get_if<PlanRequest>(&request)) return plan(*plan_request, console);
    if (const auto* sbatch_request = std::get_if<SbatchRequest>(&request)) return sbatch(*sbatch_request, console);
    return check(std::get<CheckRequest>(request), console);
  } catch (const bn3::OptionError& e) {
    // The usage text is ours and spans lines; only the message is escaped.
    console.print_error_text(usage_text());
    error_line(console, e.message);
    return 2;
  } catch (const std::exception& e) {
    error_line(console, e.what());
    return 1;
  }
}

}  // namespace korvel::bn3_cluster
