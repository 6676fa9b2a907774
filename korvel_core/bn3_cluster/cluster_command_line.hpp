// bn3-cluster's command line: one subcommand and its options, by the rules of
// bn3's own (long options by any unique prefix, "--opt=value", "-t8"), and
// the usage and help texts.
//
//   bn3-cluster plan (INPUT | --file_list F) -o OUT --tasks N [--embed [--format F] [--detections]]
//   bn3-cluster sbatch -o OUT [options] [--submit] [-- BN3_OPTION ...]
//   bn3-cluster check -o OUT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bn3_cluster/batch_script.hpp"
#include "bn3_cluster/cluster_job.hpp"
#include "bn3_shared/command_line.hpp"

namespace korvel::bn3_cluster {

inline constexpr std::string_view PROGRAM = "bn3-cluster";

struct PlanRequest {
  std::filesystem::path out;
  std::optional<std::string> input;  // exactly one of these two
  std::optional<std::string> file_list;
  int tasks = 1;
  ClusterJob job;  // --embed [--format F] [--detections]: bn3-embed's job
};

struct SbatchRequest {
  std::filesystem::path out;
  int cpus_per_task = DEFAULT_CPUS_PER_TASK;
  int max_running = 0;  // 0: no limit
  // #SBATCH options by name ("time", "mem", "partition", "account"), each
  // value fit for an #SBATCH line.
  std::vector<std::pair<std::string, std::string>> directives;
  std::optional<std::string> bn3;     // the bn3 program the tasks run
  std::optional<std::string> script;  // where the batch script goes
  bool submit = false;
  std::vector<std::string> bn3_options;  // checked by bn3's own rules
};

struct CheckRequest {
  std::filesystem::path out;
};

// The same answers bn3's own parser gives for -h/--help and --version.
using bn3::HelpRequested;
using bn3::VersionRequested;

using Request = std::variant<PlanRequest, SbatchRequest, CheckRequest, HelpRequested, VersionRequested>;

// The request `words` (the arguments after the program's name) make. Throws
// bn3::OptionError for every mistake, worded for "bn3-cluster: error: ".
Request parse_request(const std::vector<std::string>& words);

// The value of an #SBATCH directive option, or nullopt.
std::optional<std::string> directive(const SbatchRequest& request, std::string_view name);

// Usage summary, and usage with the description (both end with a line end).
std::string_view usage_text();
std::string help_text();

}  // namespace korvel::bn3_cluster
