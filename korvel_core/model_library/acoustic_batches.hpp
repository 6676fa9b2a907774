// Batches of windows in one fixed order, whichever reader decodes first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel::model::acoustic {

// A decoded window on its way into a batch.
struct Decoded {
  std::vector<float> samples;
  std::size_t window;  // its index in its recording
  bool silent;         // every sample exactly zero
};

struct Slot {
  std::size_t recording;
  std::size_t window;
  bool silent;
};

struct Batch {
  std::vector<std::vector<float>> windows;
  std::vector<Slot> slots;
};

// Cuts batches of `batch_windows` from the windows of recordings 0..n-1 in
// that order, each recording's windows in time order, whatever order they
// are added in: a batch holds the same windows in the same places on every
// run. Readers that are ahead of that order park at most `ahead_limit`
// windows in all; the recording whose windows are next never waits for them.
// At most `queued_batches` full batches wait for a taker. Safe to use from
// several threads.
class OrderedBatches {
 public:
  OrderedBatches(std::size_t n_recordings, std::size_t batch_windows, std::size_t queued_batches,
                 std::size_t ahead_limit);

  // Adds the next window of `recording`; waits while its reader is too far
  // ahead or the queue is full. False when stopped.
  bool add(std::size_t recording, Decoded window);
  // `recording` has no more windows.
  void finish(std::size_t recording);
  // The next batch in order; waits for it. Nothing once every batch was
  // taken, or when stopped.
  std::optional<Batch> take();
  // Window buffers to reuse: `batch`'s, given back once scored.
  void give_back(Batch batch);
  std::vector<float> spare_buffer();

  void stop();

 private:
  void assemble();
  bool queue_open();

  const std::size_t batch_windows_;
  const std::size_t queued_batches_;
  const std::size_t ahead_limit_;

  std::mutex mutex_;
  std::condition_variable space_, work_;
  std::vector<std::deque<Decoded>> waiting_;  // per recording: decoded, not yet in a batch
  std::vector<bool> finished_;
  std::size_t cursor_ = 0;  // the recording whose windows join batches next
  std::size_t parked_ = 0;  // windows waiting, in all
  Batch open_;              // the batch being filled
  bool assembled_ = false;  // every window is in a queued batch
  std::deque<Batch> queue_;
  std::vector<std::vector<float>> spare_;
  bool stopped_ = false;
};

}  // namespace korvel::model::acoustic
