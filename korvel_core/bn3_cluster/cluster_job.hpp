// What the tasks of a plan run and what finishes a recording: bn3's
// analysis (its result CSV), or bn3-embed's embedding job (its embeddings
// file, and with --detections the result CSV too). The plan record keeps it,
// so sbatch and check ask the same outputs the planner asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bn3_shared/recording_outputs.hpp"

namespace korvel::bn3_cluster {

struct ClusterJob {
  std::string program = "bn3";         // beside bn3-cluster, unless sbatch --bn3 names one
  std::vector<std::string> options{};  // given to every task before the BN3_OPTIONs
  std::vector<bn3::OutputKind> outputs{bn3::RESULT_CSV};
  bool operator==(const ClusterJob&) const = default;
};

ClusterJob analysis_job();
ClusterJob embedding_job(bool csv, bool detections);

// The record's line for a job ("job bn3-embed --format csv --detections"),
// empty for bn3's analysis, which records from before jobs had none.
std::string job_line(const ClusterJob& job);
// The job of a record's line, or nullopt when it is no job line this
// version writes.
std::optional<ClusterJob> job_of_line(std::string_view line);

}  // namespace korvel::bn3_cluster
