/*
 * Builds the two kinds of job and turns a job into its record line and back. Reading needs no
 * parser: it regenerates the lines the writer can produce and compares them.
 */
#include "bn3_cluster/cluster_job.hpp"

namespace korvel::bn3_cluster {

ClusterJob analysis_job() { return {}; }

ClusterJob embedding_job(bool csv, bool detections) {
  ClusterJob job{.program = "bn3-embed",
                 .options = {"--format", csv ? "csv" : "npz"},
                 .outputs = {csv ? bn3::EMBEDDINGS_CSV : bn3::EMBEDDINGS_NPZ}};
  if (detections) {
    job.options.emplace_back("--detections");
    job.outputs.push_back(bn3::RESULT_CSV);
  }
  return job;
}

std::string job_line(const ClusterJob& job) {
  if (job == analysis_job()) return {};
  std::string line = "job " + job.program;
  for (const std::string& option : job.options) line += " " + option;
  return line;
}

std::optional<ClusterJob> job_of_line(std::string_view line) {
  // Four candidates, csv or npz with or without --detections. An empty line matches none of them,
  // since job_line is empty only for the analysis.
  for (const bool csv : {false, true}) {
    for (const bool detections : {false, true}) {
      const ClusterJob job = embedding_job(csv, detections);
      if (line == job_line(job)) return job;
    }
  }
  return std::nullopt;
}

}  // namespace korvel::bn3_cluster
