// One run is a small pipeline. Reader threads each take the next recording
// not yet taken, decode it into 3 s windows and pack the windows that need
// scoring into batches on a bounded queue; worker threads take batches and
// score them with the one shared ONNX Runtime session; the caller's thread
// hands each recording's result to `on_file_complete` as soon as its last
// window is scored. Memory is bounded by the batches that can exist at once
// (see plan_run), not by the recordings' length.
#include "acoustic_pipeline.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "acoustic_rules.hpp"
#include "audio/audio.hpp"
#include "paths.hpp"

namespace korvel::model::acoustic {
namespace {

// One recording while the run is on.
struct Recording {
  std::string given;  // as passed to predict
  double duration_s = 0;
  std::vector<std::vector<Scored>> rows;  // per window
  std::vector<bool> silent;               // per window: digital silence, not scored
  std::size_t pending = 0;                // windows queued and not yet scored
  bool read_to_end = false;
  bool unreadable = false;
  bool resolved = false;  // handed to the caller, or given up as unreadable
};

// Per-window rows reserved up front at most; more grow as windows decode.
constexpr std::size_t kReservedWindows = 4096;

struct Slot {
  std::size_t recording;
  std::size_t window;
};

struct Batch {
  std::vector<float> samples;
  std::vector<Slot> slots;
};

class Run {
 public:
  Run(const RunModel& model, const std::vector<std::string>& inputs, const AcousticSettings& settings,
      const RunPlan& plan, RunLog& log)
      : model_(model), settings_(settings), plan_(plan), log_(log), recordings_(inputs.size()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) recordings_[i].given = inputs[i];
    readers_left_ = plan.readers;
  }

  RunResult execute(const FileCallback& on_file_complete) {
    {
      std::vector<std::jthread> threads;
      struct StopOnExit {
        Run& run;
        ~StopOnExit() { run.cancel(); }
      };
      try {
        for (int i = 0; i < plan_.readers; ++i) threads.emplace_back([this] { read_recordings(); });
        for (int i = 0; i < plan_.workers; ++i) threads.emplace_back([this] { score_batches(); });
      } catch (...) {
        cancel();
        throw;
      }
      // Made after the threads so it runs first on the way out: they must be
      // told to stop before they are joined.
      StopOnExit stop{*this};
      deliver(on_file_complete);
    }
    if (failure_) throw Error(log_.failure_text(*failure_));

    RunResult result;
    result.unprocessed_files.emplace();
    for (const auto& r : recordings_) {
      if (r.unreadable) result.unprocessed_files->push_back(r.given);
    }
    return result;
  }

 private:
  // Ends the run with `what` as its failure unless it already has one.
  void fail(const std::string& what, const std::string& details) {
    log_.error(what + (details.empty() ? "" : ": " + details));
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = what + (details.empty() ? "" : ": " + details);
    stopped_ = true;
    wake_all();
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_all();
  }

  void wake_all() {
    space_.notify_all();
    work_.notify_all();
    done_.notify_all();
  }

  // Caller's thread: one completion call at a time, in order of completion.
  void deliver(const FileCallback& on_file_complete) {
    std::size_t resolved = 0;
    while (true) {
      std::size_t index;
      {
        std::unique_lock lock(mutex_);
        done_.wait(lock,
                   [&] { return stopped_ || !completed_.empty() || resolved + unreadable_ == recordings_.size(); });
        if (stopped_) return;
        if (completed_.empty()) return;  // every recording resolved
        index = completed_.front();
        completed_.pop_front();
      }
      FileResult result = take_result(index);
      ++resolved;
      try {
        on_file_complete(result);
      } catch (const std::exception& e) {
        fail("on_file_complete failed for " + recordings_[index].given, e.what());
        return;
      } catch (...) {
        fail("on_file_complete failed for " + recordings_[index].given, "unknown exception");
        return;
      }
    }
  }

  FileResult take_result(std::size_t index) {
    std::vector<std::vector<Scored>> rows;
    std::vector<bool> silent;
    double duration_s;
    {
      std::lock_guard lock(mutex_);
      Recording& r = recordings_[index];
      rows = std::exchange(r.rows, {});
      silent = std::exchange(r.silent, {});
      duration_s = r.duration_s;
    }
    FileResult result;
    const std::string input = common::absolute_text(recordings_[index].given);
    result.inputs.push_back(input);
    for (std::size_t w = 0; w < rows.size(); ++w) {
      const auto times = window_times(w, duration_s, settings_.overlap_duration_s, settings_.speed);
      if (silent[w]) {
        result.table.rows.push_back(
            {input, times.start_time, times.end_time, "", std::numeric_limits<double>::quiet_NaN()});
        continue;
      }
      for (const Scored& s : rows[w]) {
        result.table.rows.push_back({input, times.start_time, times.end_time, model_.labels[s.species], s.confidence});
      }
    }
    return result;
  }

  // Called with the lock held after any change to `r`.
  void settle(std::size_t index) {
    Recording& r = recordings_[index];
    if (r.resolved || !r.read_to_end || r.pending > 0) return;
    r.resolved = true;
    if (r.unreadable) {
      ++unreadable_;
    } else {
      completed_.push_back(index);
    }
    done_.notify_all();
  }

  // The next recording no reader has taken, or nothing when none is left or
  // the run stopped. Recordings are taken in the order given.
  std::optional<std::size_t> take_recording() {
    std::lock_guard lock(mutex_);
    if (stopped_ || next_recording_ == recordings_.size()) return std::nullopt;
    return next_recording_++;
  }

  // Reader threads. A reader's batch may gather windows of several of its
  // recordings, so short recordings still fill whole batches.
  void read_recordings() {
    audio::WindowSettings ws;
    ws.sample_rate = kSampleRate;
    ws.window_s = kWindowSeconds;
    ws.overlap_s = settings_.overlap_duration_s;
    ws.speed = settings_.speed;
    ws.bandpass_fmin = settings_.bandpass_fmin;
    ws.bandpass_fmax = settings_.bandpass_fmax;
    ws.full_band_fmin = kModelFmin;
    ws.full_band_fmax = kModelFmax;

    Batch batch;
    try {
      while (const auto i = take_recording()) {
        if (!read_recording(*i, ws, batch)) break;
      }
      if (!batch.slots.empty()) push(std::move(batch));
    } catch (const std::exception& e) {
      fail("reading the recordings failed", e.what());
    } catch (...) {
      fail("reading the recordings failed", "unknown exception");
    }
    std::lock_guard lock(mutex_);
    if (--readers_left_ == 0) work_.notify_all();
  }

  // Adds recording `i`'s windows to `batch`, queueing each batch as it fills.
  // False when the run stopped.
  //
  // Whatever fails while decoding (a damaged or hostile header, memory its
  // claims would take, a rate no window can be cut at) makes this recording
  // unreadable and no other. The batch is ours and of a fixed size: a failure
  // there still ends the run, as it would for every recording after it.
  bool read_recording(std::size_t i, const audio::WindowSettings& ws, Batch& batch) {
    std::optional<std::string> failure;
    std::optional<audio::WindowReader> reader;
    try {
      reader.emplace(recordings_[i].given, ws);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (reader) {
      {
        std::lock_guard lock(mutex_);
        recordings_[i].duration_s = reader->duration();
        // The count follows from the header's length: reserve within reason.
        recordings_[i].rows.reserve(std::min<std::size_t>(reader->window_count(), kReservedWindows));
      }
      audio::Window window{};
      for (std::size_t w = 0;; ++w) {
        try {
          if (!reader->next(window)) break;
        } catch (const std::exception& e) {
          failure = e.what();
          break;
        }
        {
          std::lock_guard lock(mutex_);
          Recording& r = recordings_[i];
          r.rows.emplace_back();
          r.silent.push_back(window.digital_silence);
          if (!window.digital_silence) ++r.pending;
        }
        if (window.digital_silence) {
          // Silent stretches queue nothing, so look for a stop here too.
          if (is_stopped()) return false;
          continue;
        }
        if (batch.slots.empty()) batch.samples.reserve(plan_.batch_windows * kWindowSamples);
        batch.samples.insert(batch.samples.end(), window.samples.begin(), window.samples.end());
        batch.slots.push_back({i, w});
        if (batch.slots.size() == plan_.batch_windows && !push(std::exchange(batch, {}))) return false;
      }
    }
    if (failure) log_.warning("could not read " + recordings_[i].given + ": " + *failure + "; skipped");
    std::lock_guard lock(mutex_);
    if (failure) recordings_[i].unreadable = true;
    recordings_[i].read_to_end = true;
    settle(i);
    return true;
  }

  // False when the run stopped while waiting for space.
  bool push(Batch batch) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return stopped_ || queue_.size() < plan_.queued_batches; });
    if (stopped_) return false;
    queue_.push_back(std::move(batch));
    work_.notify_one();
    return true;
  }

  bool is_stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Worker threads.
  void score_batches() {
    const std::int64_t width = static_cast<std::int64_t>(kWindowSamples);
    const std::vector<std::string> outputs{model_.scores_name};
    const std::size_t n_species = model_.labels.size();
    while (true) {
      Batch batch;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopped_ || !queue_.empty() || readers_left_ == 0; });
        if (stopped_ || queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
      }
      const std::int64_t shape[] = {static_cast<std::int64_t>(batch.slots.size()), width};
      std::vector<std::vector<Scored>> selected(batch.slots.size());
      try {
        auto scores = model_.session.run(model_.input_name, batch.samples, shape, outputs).at(0);
        if (scores.values.size() != batch.slots.size() * n_species) {
          throw runtime::Error("output \"" + model_.scores_name + "\" gave " + std::to_string(scores.values.size()) +
                               " values for " + std::to_string(batch.slots.size()) + " windows of " +
                               std::to_string(n_species) + " species");
        }
        for (std::size_t k = 0; k < batch.slots.size(); ++k) {
          const auto window = std::span(scores.values).subspan(k * n_species, n_species);
          // A NaN score would read as a window not scored; the model failed.
          if (const auto wrong = non_finite_scores(window, model_.labels)) {
            fail(non_finite_failure(batch.slots[k]), *wrong);
            return;
          }
          selected[k] = select_detections(window, settings_.default_confidence_threshold, settings_.top_k);
        }
      } catch (const std::exception& e) {
        fail("the acoustic model failed on " + recordings_[batch.slots.front().recording].given, e.what());
        return;
      } catch (...) {
        fail("the acoustic model failed on " + recordings_[batch.slots.front().recording].given, "unknown exception");
        return;
      }
      std::lock_guard lock(mutex_);
      for (std::size_t k = 0; k < batch.slots.size(); ++k) {
        Recording& r = recordings_[batch.slots[k].recording];
        r.rows[batch.slots[k].window] = std::move(selected[k]);
        --r.pending;
        settle(batch.slots[k].recording);
      }
    }
  }

  std::string non_finite_failure(const Slot& slot) const {
    const double start = window_times(slot.window, std::numeric_limits<double>::infinity(),
                                      settings_.overlap_duration_s, settings_.speed)
                             .start_time;
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), start, std::chars_format::fixed, 1).ptr;
    return "the acoustic model gave non-finite scores for " + recordings_[slot.recording].given + " in the window at " +
           std::string(text.data(), end) + " s";
  }

  const RunModel& model_;
  const AcousticSettings settings_;
  const RunPlan plan_;
  RunLog& log_;

  std::mutex mutex_;
  std::condition_variable space_, work_, done_;
  std::vector<Recording> recordings_;
  std::size_t next_recording_ = 0;
  int readers_left_ = 0;
  std::deque<Batch> queue_;
  std::deque<std::size_t> completed_;
  std::size_t unreadable_ = 0;
  bool stopped_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

RunResult run_pipeline(const RunModel& model, const std::vector<std::string>& inputs, const AcousticSettings& settings,
                       const RunPlan& plan, RunLog& log, const FileCallback& on_file_complete) {
  Run run(model, inputs, settings, plan, log);
  return run.execute(on_file_complete);
}

}  // namespace korvel::model::acoustic
