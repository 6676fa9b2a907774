#include "common/batch_publisher.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel::common {

namespace fs = std::filesystem;

struct BatchPublisher::Item {
  std::optional<TempFile> file;  // empty for a `then` step
  fs::path target;
  Done done;
  std::function<void()> step;
  std::chrono::steady_clock::time_point queued;
};

std::size_t files_within_descriptor_share() {
  constexpr rlim_t SHARE_DIVISOR = 4;
  constexpr rlim_t DESCRIPTORS_PER_FILE = 2;  // the file's and its lock's
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  return static_cast<std::size_t>(std::max<rlim_t>(1, soft / SHARE_DIVISOR / DESCRIPTORS_PER_FILE));
}

struct BatchPublisher::State {
  std::chrono::milliseconds window;
  FolderSync* synced;
  std::size_t most_held;
  std::size_t held = 0;  // files handed over and not yet published
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> queue;
  std::size_t handed_over = 0;
  std::size_t finished = 0;
  bool flush_now = false;
  bool stopping = false;
};

BatchPublisher::BatchPublisher(std::chrono::milliseconds window, FolderSync& synced, std::size_t most_held)
    : state_(std::make_unique<State>()) {
  state_->window = window;
  state_->synced = &synced;
  state_->most_held = std::max<std::size_t>(1, most_held);
  thread_ = std::jthread([this] { run(); });
}

BatchPublisher::~BatchPublisher() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  thread_.join();
}

void BatchPublisher::publish(TempFile file, fs::path target, Done done) {
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->held < state_->most_held; });
    state_->queue.push_back(
        {std::move(file), std::move(target), std::move(done), {}, std::chrono::steady_clock::now()});
    ++state_->handed_over;
    // Full: the batch goes now rather than at the end of its window.
    if (++state_->held >= state_->most_held) state_->flush_now = true;
  }
  state_->changed.notify_all();
}

void BatchPublisher::then(std::function<void()> step) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back({std::nullopt, {}, {}, std::move(step), std::chrono::steady_clock::now()});
    ++state_->handed_over;
  }
  state_->changed.notify_all();
}

void BatchPublisher::wait() {
  std::unique_lock lock(state_->mutex);
  const std::size_t target = state_->handed_over;
  state_->flush_now = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->finished >= target; });
}

namespace {

// A step's exception has nowhere to go on the publisher's thread; steps
// are written not to throw, and one that does anyway must not end the process.
template <typename Step>
void run_quietly(const Step& step) {
  try {
    step();
  } catch (...) {
  }
}

// Syncs the files concurrently: the file system then commits them together,
// where one sync after another would each wait for a commit of its own.
std::vector<std::optional<fs::filesystem_error>> sync_together(std::deque<TempFile*>& files) {
  std::vector<std::optional<fs::filesystem_error>> failures(files.size());
  std::atomic<std::size_t> next{0};
  const auto sync_some = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      try {
        files[i]->sync();
      } catch (const fs::filesystem_error& e) {
        failures[i] = e;
      }
    }
  };
  constexpr std::size_t MOST_THREADS = 16;
  {
    std::vector<std::jthread> helpers;
    // A thread limit leaves fewer helpers: this thread syncs what they don't.
    try {
      for (std::size_t t = 1; t < std::min(files.size(), MOST_THREADS); ++t) helpers.emplace_back(sync_some);
    } catch (const std::system_error&) {
    }
    sync_some();
  }
  return failures;
}

}  // namespace

void BatchPublisher::run() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    if (state.queue.empty()) return;
    // The files finished within one window go together.
    const auto due = state.queue.front().queued + state.window;
    state.changed.wait_until(lock, due, [&] { return state.stopping || state.flush_now; });
    state.flush_now = false;
    std::deque<Item> batch;
    batch.swap(state.queue);
    lock.unlock();

    std::deque<TempFile*> files;
    for (Item& item : batch) {
      if (item.file) files.push_back(&*item.file);
    }
    const std::size_t batch_files = files.size();
    const auto failures = sync_together(files);
    std::size_t f = 0;
    for (Item& item : batch) {
      if (!item.file) {
        run_quietly(item.step);
        continue;
      }
      std::optional<fs::filesystem_error> failure = failures[f++];
      if (!failure) {
        try {
          item.file->publish(item.target, *state.synced);
        } catch (const fs::filesystem_error& e) {
          failure = e;
        }
      }
      item.file.reset();  // a file that failed goes now
      run_quietly([&] { item.done(failure ? &*failure : nullptr); });
    }

    lock.lock();
    state.held -= batch_files;
    state.finished += batch.size();
    state.changed.notify_all();
  }
}

}  // namespace korvel::common
