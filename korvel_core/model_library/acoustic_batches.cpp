#include "acoustic_batches.hpp"

#include <utility>

namespace korvel::model::acoustic {

OrderedBatches::OrderedBatches(std::size_t n_recordings, std::size_t batch_windows, std::size_t queued_batches,
                               std::size_t ahead_limit)
    : batch_windows_(batch_windows),
      queued_batches_(queued_batches),
      ahead_limit_(ahead_limit),
      waiting_(n_recordings),
      finished_(n_recordings, false) {
  std::lock_guard lock(mutex_);
  assemble();  // a job without recordings has no batches
}

bool OrderedBatches::add(std::size_t recording, Decoded window) {
  std::unique_lock lock(mutex_);
  space_.wait(
      lock, [&] { return stopped_ || (recording == cursor_ ? waiting_[recording].empty() : parked_ < ahead_limit_); });
  if (stopped_) return false;
  waiting_[recording].push_back(std::move(window));
  ++parked_;
  assemble();
  return true;
}

void OrderedBatches::finish(std::size_t recording) {
  std::lock_guard lock(mutex_);
  finished_[recording] = true;
  assemble();
}

std::optional<Batch> OrderedBatches::take() {
  std::unique_lock lock(mutex_);
  work_.wait(lock, [&] { return stopped_ || !queue_.empty() || assembled_; });
  if (stopped_ || queue_.empty()) return std::nullopt;
  Batch batch = std::move(queue_.front());
  queue_.pop_front();
  assemble();
  return batch;
}

void OrderedBatches::give_back(Batch batch) {
  std::lock_guard lock(mutex_);
  for (auto& samples : batch.windows) spare_.push_back(std::move(samples));
}

std::vector<float> OrderedBatches::spare_buffer() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::vector<float> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void OrderedBatches::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  space_.notify_all();
  work_.notify_all();
}

bool OrderedBatches::queue_open() {
  if (queue_.size() >= queued_batches_) return false;
  queue_.push_back(std::exchange(open_, {}));
  work_.notify_one();
  return true;
}

// With the lock held: moves parked windows into batches in order and queues
// each batch as it fills, as far as the windows decoded and the room in the
// queue allow.
void OrderedBatches::assemble() {
  while (true) {
    if (open_.slots.size() == batch_windows_ && !queue_open()) return;
    if (cursor_ == waiting_.size()) break;
    auto& waiting = waiting_[cursor_];
    if (!waiting.empty()) {
      Decoded& d = waiting.front();
      open_.windows.push_back(std::move(d.samples));
      open_.slots.push_back({cursor_, d.window, d.silent});
      waiting.pop_front();
      --parked_;
      space_.notify_all();
      continue;
    }
    if (!finished_[cursor_]) return;
    ++cursor_;
    space_.notify_all();
  }
  // Every window is in a batch; the last one may be short.
  if (!open_.slots.empty() && !queue_open()) return;
  assembled_ = true;
  work_.notify_all();
}

}  // namespace korvel::model::acoustic
