// What one analysis job holds for writing its result files into the output
// folder: the sweep of temporary files a killed run left, the batches in
// which results are published, and the folder sync that makes their names
// durable.
#pragma once

#include <chrono>

#include "common/batch_publisher.hpp"
#include "common/stale_temporaries.hpp"
#include "common/temp_file.hpp"

namespace korvel::bn3 {

class JobOutput {
 public:
  JobOutput() = default;
  JobOutput(const JobOutput&) = delete;
  JobOutput& operator=(const JobOutput&) = delete;

  common::StaleSweep& sweep() { return sweep_; }
  common::FolderSync& synced() { return synced_; }
  common::BatchPublisher& publisher() { return publisher_; }

 private:
  // Members go in reverse order, so this order is the job's end: the
  // publisher first publishes what is still queued, then the folders are
  // synced after their last rename, whether the job ended normally or by a
  // failure.
  common::FolderSync synced_;
  // The output folder is listed once, at the job's first result, for the
  // temporary files a killed run left: not once per result file.
  common::StaleSweep sweep_;
  // Result files finished within a second are synced together: one sync
  // each would cost a job of short recordings more than its analysis.
  common::BatchPublisher publisher_{std::chrono::seconds(1), synced_};
};

}  // namespace korvel::bn3
