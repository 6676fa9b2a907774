/*
 * Bounded hand-off from reader to worker threads, with one mutex guarding both the queue and the
 * pool of reusable window buffers.
 */
#include "model_library/acoustic/batches.hpp"

#include <algorithm>
#include <utility>

namespace korvel::model::acoustic {

// With a capacity of 0, push() would block until stop(), so 0 becomes 1.
BatchQueue::BatchQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(1, capacity)) {}

bool BatchQueue::push(Batch batch) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [&] { return stopped_ || queue_.size() < capacity_; });
  if (stopped_) return false;
  queue_.push_back(std::move(batch));
  work_.notify_one();
  return true;
}

void BatchQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  work_.notify_all();
}

std::optional<Batch> BatchQueue::take() {
  std::unique_lock lock(mutex_);
  work_.wait(lock, [&] { return stopped_ || !queue_.empty() || closed_; });
  // After close() the batches still queued are handed out first; stop() abandons them at once.
  if (stopped_ || queue_.empty()) return std::nullopt;
  Batch batch = std::move(queue_.front());
  queue_.pop_front();
  space_.notify_one();
  return batch;
}

void BatchQueue::give_back(Batch batch) {
  std::lock_guard lock(mutex_);
  for (auto& samples : batch.windows) spare_.push_back(std::move(samples));
}

std::vector<float> BatchQueue::spare_buffer() {
  std::lock_guard lock(mutex_);
  // Empty until a scored batch has come back, so this never waits.
  if (spare_.empty()) return {};
  std::vector<float> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void BatchQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Readers may be blocked in push() and workers in take(), so both conditions are signalled.
  space_.notify_all();
  work_.notify_all();
}

}  // namespace korvel::model::acoustic
