#include "plan_state.hpp"

#include <system_error>

#include "atomic_write.hpp"
#include "read_file.hpp"
#include "temp_file.hpp"

namespace korvel::bn3_cluster {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECORD_HEAD = "bn3-cluster plan";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The value after "key " on `line`, or nullopt.
std::optional<std::string> field(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
  return std::string(line.substr(key.size() + 1));
}

std::optional<std::size_t> to_count(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 9)
    return std::nullopt;
  return std::stoul(*text);
}

// Written as every file of this system is; the folder is synced by the caller.
void publish_text(const fs::path& path, std::string_view text) {
  try {
    common::write_file_atomically(path, text);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("cannot write " + path.string() + ": " + e.code().message());
  }
}

}  // namespace

fs::path state_folder(const fs::path& out_dir) { return out_dir / STATE_FOLDER; }

fs::path list_path(const fs::path& out_dir, std::size_t task) {
  return state_folder(out_dir) / ("list_" + std::to_string(task));
}

std::string new_plan_id() { return common::random_hex(16); }

void write_text_atomically(const fs::path& path, std::string_view text) {
  publish_text(path, text);
  common::sync_published_folders();
}

void write_plan(const fs::path& out_dir, std::string_view id, const std::vector<TaskList>& lists) {
  const fs::path folder = state_folder(out_dir);
  fs::create_directories(folder);
  fs::remove(folder / RECORD_NAME);
  // What a killed plan left; lists beyond this plan's are removed below, so
  // the sweep can't go by the names written here.
  common::sweep_all_stale_temporaries(folder);
  std::size_t recordings = 0;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    std::string text;
    for (const auto& path : lists[k].recordings) {
      if (unlistable_reason(path.native())) throw std::logic_error("unlistable path reached write_plan");
      text += path.native();
      text += '\n';
    }
    recordings += lists[k].recordings.size();
    publish_text(list_path(out_dir, k), text);
  }
  for (std::size_t k = lists.size();; ++k) {
    if (!fs::remove(list_path(out_dir, k))) break;
  }
  std::string record(RECORD_HEAD);
  record += "\nid " + std::string(id) + "\ntasks " + std::to_string(lists.size()) + "\nrecordings " +
            std::to_string(recordings) + "\n";
  publish_text(folder / RECORD_NAME, record);
  common::sync_published_folders();
}

StoredPlan read_plan(const fs::path& out_dir) {
  const fs::path record_path = state_folder(out_dir) / RECORD_NAME;
  std::error_code ec;
  if (!fs::exists(record_path, ec)) {
    throw PlanError("no plan in " + out_dir.string() + " (" + record_path.string() +
                    " is missing); make one with bn3-cluster plan");
  }
  const auto broken = [&](const std::string& why) {
    return PlanError("the plan record " + record_path.string() + " is damaged (" + why +
                     "); make a new plan with bn3-cluster plan");
  };
  const std::vector<std::string> lines = lines_of(common::read_file(record_path.string()));
  if (lines.size() < 4 || lines[0] != RECORD_HEAD) throw broken("unexpected contents");
  StoredPlan plan;
  plan.id = field(lines[1], "id").value_or("");
  const auto tasks = to_count(field(lines[2], "tasks"));
  const auto recordings = to_count(field(lines[3], "recordings"));
  if (plan.id.empty() || !tasks || !recordings) throw broken("unexpected contents");
  std::size_t listed = 0;
  for (std::size_t k = 0; k < *tasks; ++k) {
    const fs::path list = list_path(out_dir, k);
    if (!fs::exists(list, ec)) throw broken(list.filename().string() + " is missing");
    plan.lists.push_back(lines_of(common::read_file(list.string())));
    listed += plan.lists.back().size();
  }
  if (listed != *recordings)
    throw broken("the lists hold " + std::to_string(listed) + " recordings, not " + std::to_string(*recordings));
  return plan;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string directive_value_problem(std::string_view value) {
  if (value.empty()) return "it is empty";
  for (const char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("_.,:+-=@/~").find(c) != std::string_view::npos;
    if (!plain) return "an #SBATCH line can't carry the character '" + escaped(std::string_view(&c, 1)) + "'";
  }
  return {};
}

std::string batch_script(const ScriptSettings& s) {
  const fs::path state = state_folder(s.out_dir);
  std::string text = "#!/bin/bash\n";
  text += "# One bn3 run per file list of the plan in " + escaped(s.out_dir.native()) + ".\n";
  text += "# Written by bn3-cluster sbatch; submit it with: sbatch <this file>\n";
  text += "#SBATCH --job-name=bn3\n";
  text += "#SBATCH --array=0-" + std::to_string(s.tasks - 1);
  if (s.max_running > 0) text += "%" + std::to_string(s.max_running);
  text += "\n#SBATCH --cpus-per-task=" + std::to_string(s.cpus_per_task) + "\n";
  for (const auto& [name, value] : s.directives) text += "#SBATCH --" + name + "=" + value + "\n";
  const fs::path logs = state / "logs";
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
  text +=
      "# A newer plan has replaced the lists of this one: a task of this array\n"
      "# that starts only now must not take them over.\n"
      "if ! grep -qxF \"id $plan_id\" \"$state/plan\" 2>/dev/null; then\n"
      "  echo \"The plan of this job was replaced; task $task does nothing\" >&2\n"
      "  exit 3\n"
      "fi\n";
  text += "export BIRDNET_APP_DATA=" + shell_quote(s.model_cache.native()) + "\n";
  text += "exec " + shell_quote(s.bn3.native()) + " --file_list \"$state/list_$task\" -o " +
          shell_quote(s.out_dir.native()) + " --skip_existing_results -t \"${SLURM_CPUS_PER_TASK:-1}\"";
  for (const auto& option : s.bn3_options) text += " " + shell_quote(option);
  text += "\n";
  return text;
}

}  // namespace korvel::bn3_cluster
