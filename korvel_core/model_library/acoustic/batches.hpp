// Batches of one recording's windows on their way from the readers to the
// workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel::model::acoustic {

// Consecutive windows of one recording: windows first_window,
// first_window + 1, ... A recording's batches are cut from its window 0 on,
// so which windows share a batch, and where each sits in it, depends on that
// recording and the batch size alone, never on what else the job holds.
struct Batch {
  std::size_t recording = 0;
  std::size_t first_window = 0;
  std::vector<std::vector<float>> windows;  // samples, one buffer per window
  std::vector<bool> silent;                 // per window: every sample exactly zero
};

// The batches decoded and waiting for a worker, at most `capacity` of them,
// and the window buffers given back for reuse. Safe to use from several
// threads.
class BatchQueue {
 public:
  explicit BatchQueue(std::size_t capacity);

  // Queues `batch`; waits while the queue is full. False when stopped.
  bool push(Batch batch);
  // No reader will push again: take() ends once the queue is empty.
  void close();
  // The oldest batch; waits for one. Nothing once closed and empty, or when
  // stopped.
  std::optional<Batch> take();
  // `batch`'s window buffers, to reuse once it is scored.
  void give_back(Batch batch);
  std::vector<float> spare_buffer();

  void stop();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable space_, work_;
  std::deque<Batch> queue_;
  std::vector<std::vector<float>> spare_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace korvel::model::acoustic
