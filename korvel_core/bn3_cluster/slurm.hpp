// What bn3-cluster asks of Slurm's own commands: submitting the batch script
// and the size of a partition's nodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::bn3_cluster {

// A program run without a shell, found on PATH, its standard output kept;
// its standard error is ours, or discarded when `quiet`.
struct ProgramRun {
  int start_error = 0;             // errno when it could not be started, else 0
  std::optional<int> exit_status;  // nullopt when it ended by a signal
  std::string output;
};
ProgramRun run_program(const std::vector<std::string>& argv, bool quiet = false);

// The largest node of a partition, as sinfo reports it.
struct NodeSize {
  int cpus = 0;
  std::uintmax_t memory_mb = 0;
};

// The output of `sinfo -N --noheader --format="%P %c %m"` read for the
// partition named (nullopt: the default one, marked '*'); nullopt when the
// text names no node of it or gives no exact sizes.
std::optional<NodeSize> largest_node(std::string_view sinfo_output, const std::optional<std::string>& partition);

// The same, asking sinfo; nullopt when sinfo can't be run or can't tell.
std::optional<NodeSize> largest_node(const std::optional<std::string>& partition);

// A --mem value in megabytes, read as Slurm reads it (a number, then K, M, G
// or T; megabytes without one); nullopt for anything else.
std::optional<std::uintmax_t> memory_mb(std::string_view mem);

// Why no node of the partition can run one task of this size, or empty.
std::string oversized_request_problem(int cpus_per_task, const std::optional<std::string>& mem,
                                      const std::optional<std::string>& partition, const NodeSize& largest);

}  // namespace korvel::bn3_cluster
