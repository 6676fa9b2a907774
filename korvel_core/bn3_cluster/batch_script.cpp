/*
 * Assembles the whole Slurm batch script as one string and leaves writing it to the caller. The
 * text comes in an order that matters: the #SBATCH lines, then checks that end a task with status
 * 3, then the bn3 command. directive_value_problem has two users, the command-line parser for
 * typed values and batch_script for the log path.
 */
#include "bn3_cluster/batch_script.hpp"

#include "bn3_cluster/plan_state.hpp"
#include "bn3_cluster/planner.hpp"
#include "bn3_cluster/shell_quote.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3_cluster {

namespace fs = std::filesystem;

std::string directive_value_problem(std::string_view value) {
  if (value.empty()) return "it is empty";
  for (const char c : value) {
    // Explicit ASCII ranges keep the answer independent of the locale. A blank, a quote, '%' or a
    // byte of a non-ASCII letter is refused.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("_.,:+-=@/~").find(c) != std::string_view::npos;
    if (!plain) return "an #SBATCH line can't carry the character '" + std::string(1, c) + "'";
  }
  return {};
}

std::string batch_script(const ScriptSettings& s) {
  const fs::path state = state_folder(s.out_dir);
  std::string text = "#!/bin/bash\n";
  text += "# One bn3 run per file list of the plan in " + common::escape_controls(s.out_dir.native()) + ".\n";
  text += "# Written by bn3-cluster sbatch; submit it with: sbatch <this file>\n";
  text += "#SBATCH --job-name=bn3\n";
  // The range is inclusive: three digests give 0-2, matching list_0 to list_2. At least one digest
  // is needed, as 0 - 1 would wrap; sbatch() stops earlier on a plan without lists.
  text += "#SBATCH --array=0-" + std::to_string(s.list_digests.size() - 1);
  if (s.max_running > 0) text += "%" + std::to_string(s.max_running);
  text += "\n#SBATCH --cpus-per-task=" + std::to_string(s.cpus_per_task) + "\n";
  for (const auto& [name, value] : s.directives) text += "#SBATCH --" + name + "=" + value + "\n";
  const fs::path logs = state / "logs";
  // "/task_%a.out" is added after the check, which would refuse its '%'. Slurm puts the array
  // index in place of %a.
  if (directive_value_problem(logs.native()).empty()) {
    text += "#SBATCH --output=" + logs.native() + "/task_%a.out\n";
  } else {
    text +=
        "# The log folder's path can't be written on an #SBATCH line: Slurm's own\n"
        "# slurm-<job>_<task>.out in the folder of submission takes the output.\n";
  }
  text += "\nset -u\n";
  text += "state=" + shell_quote(state.native()) + "\n";
  text += "plan_id=" + shell_quote(s.plan_id) + "\n";
  text += "task=${SLURM_ARRAY_TASK_ID:?this script runs as a Slurm array task}\n";
  // -L is tested first because -f follows links. A missing file passes this loop and fails a later
  // check.
  text +=
      "# Only regular files are read: a FIFO in a file's place would hold the task\n"
      "# until its time limit, a device would never end, a link leads elsewhere.\n"
      "for file in \"$state/plan\" \"$state/list_$task\"; do\n"
      "  if [ -L \"$file\" ] || { [ -e \"$file\" ] && [ ! -f \"$file\" ]; }; then\n"
      "    echo \"$file is a link or not a regular file; task $task does nothing\" >&2\n"
      "    exit 3\n"
      "  fi\n"
      "done\n";
  text +=
      "# A newer plan has replaced the lists of this one: a task of this array\n"
      "# that starts only now must not take them over.\n"
      "if ! grep -qxF \"id $plan_id\" \"$state/plan\" 2>/dev/null; then\n"
      "  echo \"The plan of this job was replaced; task $task does nothing\" >&2\n"
      "  exit 3\n"
      "fi\n";
  text += "# The SHA-256 of each task's list, as the plan wrote it.\ndigests=(\n";
  for (const std::string& digest : s.list_digests) text += "  " + digest + "\n";
  // Reading standard input, sha256sum prints the digest, two blanks and "-", hence the tail of the
  // expected text. A missing list yields empty output, which matches nothing.
  text +=
      ")\n"
      "if [ \"$(sha256sum < \"$state/list_$task\" 2>/dev/null)\" != \"${digests[$task]:-none}  -\" ]; then\n"
      "  echo \"list_$task is not the list of this job's plan; task $task does nothing\" >&2\n"
      "  exit 3\n"
      "fi\n";
  text += "export BIRDNET_APP_DATA=" + shell_quote(s.model_cache.native()) + "\n";
  // With exec, bn3 replaces the shell, so its exit status becomes the task's.
  text += "exec " + shell_quote(s.bn3.native()) + " --file_list \"$state/list_$task\" -o " +
          shell_quote(s.out_dir.native()) + " --skip_existing_results -t \"${SLURM_CPUS_PER_TASK:-1}\"";
  for (const auto& option : s.bn3_options) text += " " + shell_quote(option);
  text += "\n";
  return text;
}

}  // namespace korvel::bn3_cluster
