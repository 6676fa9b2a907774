// Publishing many small files a second, synced in batches.
//
//   FolderSync synced;  // outlives the publisher
//   BatchPublisher publisher(std::chrono::seconds(1), synced);
//   publisher.publish(prepare_replacement(target, csv, sweep), target, [](const auto* failure) { ... });
//   publisher.wait();
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/temp_file.hpp"

namespace korvel::common {

// How many files waiting to be published a process may hold open: a quarter
// of its open-file limit in force, at two descriptors a TempFile; the rest is
// left to the readers, the libraries and everything else.
std::size_t files_within_descriptor_share();

// Publishes written TempFiles in batches, for a job that finishes many small
// files a second: a sync per file would cost it more than its work (several
// ms each on a disk). The files handed over within one `window` are synced
// together, concurrently, so that the file system commits them at once, and
// then renamed in the order given; each file's `done` runs after its rename
// (or failure), on the publisher's own thread, one at a time, in order.
// `done` must not throw. The destructor publishes what is queued. The
// folders renamed into are recorded in the caller's FolderSync, which syncs
// them when the caller's job is done.
//
// Every file waiting for its batch keeps its descriptors open, so a
// publisher holds at most `most_held` files: the one that would make more
// sends the batch off at once, and `publish` waits until the batch is out.
// Otherwise a fast job would take every descriptor the process may have,
// and whoever opens the next file (a reader of the job's inputs) would fail.
class BatchPublisher {
 public:
  // Null on success, else why the file could not be synced or renamed.
  using Done = std::function<void(const std::filesystem::filesystem_error* failure)>;

  // `synced` must outlive the publisher.
  BatchPublisher(std::chrono::milliseconds window, FolderSync& synced,
                 std::size_t most_held = files_within_descriptor_share());
  ~BatchPublisher();
  BatchPublisher(const BatchPublisher&) = delete;
  BatchPublisher& operator=(const BatchPublisher&) = delete;

  // Waits while the publisher holds `most_held` files.
  void publish(TempFile file, std::filesystem::path target, Done done);
  // Runs `step` in order, after everything handed over before it.
  void then(std::function<void()> step);
  // Returns once everything handed over is done.
  void wait();

 private:
  struct Item;
  struct State;
  void run();

  std::unique_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace korvel::common
