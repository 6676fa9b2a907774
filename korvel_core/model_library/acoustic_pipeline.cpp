// One run: reader threads decode the recordings, in the order given, into
// windows; OrderedBatches cuts them into batches in that order; worker threads
// score the batches with the one shared session; the caller's thread hands
// each recording's result on once its last window is scored. Memory is bounded
// by the windows that can exist at once (plan_run), not by recordings' length.
#include "acoustic_pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "acoustic_batches.hpp"
#include "acoustic_reading.hpp"
#include "acoustic_rules.hpp"
#include "model_library/audio/audio.hpp"
#include "paths.hpp"

namespace korvel::model::acoustic {
namespace {

// One recording while the run is on.
struct Recording {
  std::string given;  // as passed to predict
  double duration_s = 0;
  std::vector<std::vector<Scored>> rows;  // per window
  std::vector<bool> unscored;             // per window: its scores were not all finite
  std::size_t pending = 0;                // windows decoded and not yet scored
  bool read_to_end = false;
  bool unprocessed = false;  // unreadable, or the model failed on it
  std::optional<std::string> model_failure;
  // The first window not scored that holds sound, and what its scores were.
  std::optional<std::size_t> unscored_sound;
  std::string unscored_why;
  bool resolved = false;  // handed to the caller, or given up
};

// Per-window rows reserved up front at most; more grow as windows decode.
constexpr std::size_t kReservedWindows = 4096;

class Run {
 public:
  Run(const RunModel& model, const std::vector<std::string>& inputs, const AcousticSettings& settings,
      const RunPlan& plan, RunLog& log, const MessageSink& messages, const PipelineHooks& hooks)
      : model_(model),
        settings_(settings),
        plan_(plan),
        log_(log),
        messages_(messages),
        hooks_(hooks),
        batches_(inputs.size(), plan.batch_windows, plan.queued_batches,
                 static_cast<std::size_t>(std::max(1, plan.readers - 1)) * plan.batch_windows),
        recordings_(inputs.size()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) recordings_[i].given = inputs[i];
  }

  RunResult execute(const FileCallback& on_file_complete) {
    {
      std::vector<std::jthread> threads;
      struct StopOnExit {
        Run& run;
        ~StopOnExit() { run.stop(); }
      };
      try {
        for (int i = 0; i < plan_.readers; ++i) threads.emplace_back([this] { read_recordings(); });
        for (int i = 0; i < plan_.workers; ++i) threads.emplace_back([this] { score_batches(); });
      } catch (...) {
        stop();
        throw;
      }
      // Made after the threads so it runs first on the way out: they must be
      // told to stop before they are joined.
      StopOnExit stop_on_exit{*this};
      deliver(on_file_complete);
    }
    if (failure_) throw Error(log_.failure_text(*failure_));

    RunResult result;
    result.unprocessed_files.emplace();
    for (const auto& r : recordings_) {
      if (r.unprocessed) result.unprocessed_files->push_back(r.given);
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

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_all();
  }

  void wake_all() {
    batches_.stop();
    wake_.notify_all();
    done_.notify_all();
  }

  // ---- delivery, on the caller's thread ----

  // One call at a time, in order of completion.
  void deliver(const FileCallback& on_file_complete) {
    for (std::size_t resolved = 0; resolved < recordings_.size(); ++resolved) {
      std::size_t index;
      bool finished;
      {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return stopped_ || !completed_.empty() || !given_up_.empty(); });
        if (stopped_) return;
        finished = given_up_.empty();
        auto& from = finished ? completed_ : given_up_;
        index = from.front();
        from.pop_front();
      }
      const Recording& r = recordings_[index];
      try {
        if (!finished) {
          if (r.model_failure)
            tell("the acoustic model failed on " + r.given + ", left unprocessed: " + *r.model_failure);
          continue;
        }
        FileResult result = take_result(index);
        if (r.unscored_sound) {
          tell(r.given + ": the acoustic model gave no finite scores for the window at " +
               seconds_text(window_start(*r.unscored_sound)) + ", which is not digital silence (" + r.unscored_why +
               "); such windows are reported as not scored");
        }
        on_file_complete(result);
      } catch (const std::exception& e) {
        fail("on_file_complete failed for " + r.given, e.what());
        return;
      } catch (...) {
        fail("on_file_complete failed for " + r.given, "unknown exception");
        return;
      }
    }
  }

  void tell(const std::string& line) {
    log_.warning(line);
    if (messages_) messages_(MessageKind::note, "Note: " + line);
  }

  double window_start(std::size_t window) const {
    return window_times(window, std::numeric_limits<double>::infinity(), settings_.overlap_duration_s, settings_.speed)
        .start_time;
  }

  FileResult take_result(std::size_t index) {
    std::vector<std::vector<Scored>> rows;
    std::vector<bool> unscored;
    double duration_s;
    {
      std::lock_guard lock(mutex_);
      Recording& r = recordings_[index];
      rows = std::exchange(r.rows, {});
      unscored = std::exchange(r.unscored, {});
      duration_s = r.duration_s;
    }
    return file_result(common::absolute_text(recordings_[index].given), rows, unscored, duration_s, settings_,
                       model_.labels);
  }

  // Called with the lock held after any change to recording `index`.
  void settle(std::size_t index) {
    Recording& r = recordings_[index];
    if (r.resolved || !r.read_to_end || r.pending > 0) return;
    r.resolved = true;
    (r.unprocessed ? given_up_ : completed_).push_back(index);
    done_.notify_all();
  }

  // ---- readers ----

  void read_recordings() {
    const audio::WindowSettings ws = window_settings(settings_);
    try {
      while (const auto i = take_recording()) {
        if (!read_recording(*i, ws)) break;
      }
    } catch (const std::exception& e) {
      fail("reading the recordings failed", e.what());
    } catch (...) {
      fail("reading the recordings failed", "unknown exception");
    }
  }

  // The next recording no reader has taken, in the order given; nothing when
  // none is left or the run stopped.
  std::optional<std::size_t> take_recording() {
    std::lock_guard lock(mutex_);
    if (stopped_ || next_recording_ == recordings_.size()) return std::nullopt;
    return next_recording_++;
  }

  // Decodes recording `i` into the run; false when the run stopped.
  //
  // Whatever fails while decoding (a damaged or hostile header, memory its
  // claims would take, a rate no window can be cut at) makes this recording
  // unreadable and no other. Its windows decoded before the failure are
  // still scored, unused, so that the batches after it stay as they are.
  bool read_recording(std::size_t i, const audio::WindowSettings& ws) {
    std::optional<std::string> failure;
    std::optional<audio::WindowReader> reader =
        open_recording(recordings_[i].given, ws, failure, [&](std::chrono::milliseconds pause) {
          std::unique_lock lock(mutex_);
          return !wake_.wait_for(lock, pause, [&] { return stopped_; });
        });
    if (reader) {
      {
        std::lock_guard lock(mutex_);
        recordings_[i].duration_s = reader->duration();
        // The count follows from the header's length: reserve within reason.
        recordings_[i].rows.reserve(std::min<std::size_t>(reader->window_count(), kReservedWindows));
      }
      for (std::size_t w = 0;; ++w) {
        audio::Window window{};
        window.samples = batches_.spare_buffer();
        try {
          if (!reader->next(window)) break;
        } catch (const std::exception& e) {
          failure = e.what();
          break;
        }
        if (hooks_.window_read) hooks_.window_read(i, w);
        {
          std::lock_guard lock(mutex_);
          Recording& r = recordings_[i];
          r.rows.emplace_back();
          r.unscored.push_back(false);
          ++r.pending;
        }
        if (!batches_.add(i, {std::move(window.samples), w, window.digital_silence})) return false;
      }
    }
    if (failure) log_.warning("could not read " + recordings_[i].given + ": " + *failure + "; skipped");
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    recordings_[i].unprocessed = recordings_[i].unprocessed || failure.has_value();
    recordings_[i].read_to_end = true;
    batches_.finish(i);
    settle(i);
    return true;
  }

  bool ran_size(std::size_t windows) {
    std::lock_guard lock(mutex_);
    return sizes_ran_.contains(windows);
  }

  // ---- workers ----

  void score_batches() {
    std::vector<float> input;
    while (auto batch = batches_.take()) {
      try {
        score(*batch, input);
      } catch (const std::exception& e) {
        fail("the acoustic model failed", e.what());
        return;
      } catch (...) {
        fail("the acoustic model failed", "unknown exception");
        return;
      }
      batches_.give_back(std::move(*batch));
    }
  }

  // Scores `batch`. When the model fails on it, each recording's windows in it
  // run again alone, so that only the recording at fault goes unscored.
  void score(const Batch& batch, std::vector<float>& input) {
    std::vector<std::vector<std::size_t>> by_recording;
    for (std::size_t k = 0; k < batch.slots.size(); ++k) {
      if (k == 0 || batch.slots[k].recording != batch.slots[k - 1].recording) by_recording.emplace_back();
      by_recording.back().push_back(k);
    }
    std::vector<std::size_t> all(batch.slots.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
    std::string why;
    if (by_recording.size() == 1) {
      if (!infer(batch, all, input, why)) blame(batch, all, why);
      return;
    }
    if (infer(batch, all, input, why)) return;
    for (const auto& part : by_recording) {
      if (!infer(batch, part, input, why)) blame(batch, part, why);
    }
  }

  // Runs the model on windows `which` of `batch` and stores their rows;
  // false with `why` set when the model fails on them.
  bool infer(const Batch& batch, const std::vector<std::size_t>& which, std::vector<float>& input, std::string& why) {
    input.clear();
    for (std::size_t k : which) input.insert(input.end(), batch.windows[k].begin(), batch.windows[k].end());
    std::vector<float> scores;
    try {
      scores = score_windows(model_, input, which.size());
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      sizes_ran_.insert(which.size());
    }
    const std::size_t n_species = model_.labels.size();
    std::vector<std::vector<Scored>> selected(which.size());
    std::vector<std::optional<std::string>> wrong(which.size());
    for (std::size_t k = 0; k < which.size(); ++k) {
      const auto window = std::span(scores).subspan(k * n_species, n_species);
      wrong[k] = non_finite_scores(window, model_.labels);
      if (!wrong[k]) selected[k] = select_detections(window, settings_.default_confidence_threshold, settings_.top_k);
    }
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < which.size(); ++k) {
      const Slot& slot = batch.slots[which[k]];
      Recording& r = recordings_[slot.recording];
      r.rows[slot.window] = std::move(selected[k]);
      if (wrong[k]) {
        r.unscored[slot.window] = true;
        if (!slot.silent && (!r.unscored_sound || slot.window < *r.unscored_sound)) {
          r.unscored_sound = slot.window;
          r.unscored_why = *wrong[k];
        }
      }
      --r.pending;
      settle(slot.recording);
    }
    return true;
  }

  // Windows `which` of `batch`, all of one recording, failed the model: that
  // recording is left unprocessed. Unless the model has run batches of this
  // size before, as many windows of zeros tell whether it fails on any such
  // batch; then the failure is the model's, and the run fails.
  void blame(const Batch& batch, const std::vector<std::size_t>& which, const std::string& why) {
    if (!ran_size(which.size())) {
      try {
        score_windows(model_, std::vector<float>(which.size() * kWindowSamples, 0.0f), which.size());
      } catch (const std::exception& e) {
        throw Error(e.what());
      }
    }
    const std::size_t index = batch.slots[which.front()].recording;
    std::lock_guard lock(mutex_);
    Recording& r = recordings_[index];
    if (!r.model_failure) {
      r.model_failure = why;
      r.unprocessed = true;
      log_.warning("the acoustic model failed on " + r.given + ": " + why);
    }
    r.pending -= which.size();
    settle(index);
  }

  const RunModel& model_;
  const AcousticSettings settings_;
  const RunPlan plan_;
  RunLog& log_;
  const MessageSink& messages_;
  const PipelineHooks& hooks_;

  OrderedBatches batches_;

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Recording> recordings_;
  std::size_t next_recording_ = 0;
  std::deque<std::size_t> completed_, given_up_;
  bool stopped_ = false;
  std::optional<std::string> failure_;
  std::set<std::size_t> sizes_ran_;  // batch sizes the model has run
};

}  // namespace

RunResult run_pipeline(const RunModel& model, const std::vector<std::string>& inputs, const AcousticSettings& settings,
                       const RunPlan& plan, RunLog& log, const FileCallback& on_file_complete,
                       const MessageSink& messages, const PipelineHooks& hooks) {
  Run run(model, inputs, settings, plan, log, messages, hooks);
  return run.execute(on_file_complete);
}

}  // namespace korvel::model::acoustic
