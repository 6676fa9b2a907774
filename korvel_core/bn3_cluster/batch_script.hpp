// The batch script that runs a plan as a Slurm job array: task i runs bn3 on
// OUT/.cluster/list_i, unless a newer plan has replaced the one it was
// written for or list_i is not the list that plan wrote.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::bn3_cluster {

inline constexpr std::string_view SCRIPT_NAME = "bn3-array.sh";
// CPUs of each task when --cpus_per_task is not given.
inline constexpr int DEFAULT_CPUS_PER_TASK = 4;

struct ScriptSettings {
  std::filesystem::path out_dir;  // absolute
  std::string plan_id;
  std::vector<std::string> list_digests;  // SHA-256 of each list, one task each
  std::filesystem::path bn3;              // absolute
  std::filesystem::path model_cache;      // BIRDNET_APP_DATA for the tasks
  int cpus_per_task = DEFAULT_CPUS_PER_TASK;
  int max_running = 0;  // 0: no limit
  // Further #SBATCH options, already checked by `directive_value_problem`.
  std::vector<std::pair<std::string, std::string>> directives;
  std::vector<std::string> bn3_options;  // appended to every bn3 command
};

// Why `value` can't follow "--name=" on an #SBATCH line, or empty when it can.
// Slurm splits those lines at blanks and reads quotes and '%' its own way.
std::string directive_value_problem(std::string_view value);

// The batch script for `sbatch`: one bn3 run per list.
std::string batch_script(const ScriptSettings& settings);

}  // namespace korvel::bn3_cluster
