// One run: readers take the recordings in the order given and cut each into
// batches of its own windows, from its window 0 on; workers score them, each
// on its own thread with the one shared session; the caller's thread hands
// each recording's result on once its last window is scored. Memory is bounded
// by the windows that can exist at once (plan_run), not by recordings' length.
#include "model_library/acoustic/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/paths.hpp"
#include "model_library/acoustic/batches.hpp"
#include "model_library/acoustic/reading.hpp"
#include "model_library/acoustic/rules.hpp"
#include "model_library/audio/audio.hpp"

namespace korvel::model::acoustic {
namespace {

// One recording while the run is on.
struct Recording {
  std::string given;  // as passed to predict
  double duration_s = 0;
  std::vector<WindowResult> windows;  // in time order, as decoded
  std::size_t pending = 0;            // windows decoded and not yet scored
  bool read_to_end = false;
  bool unprocessed = false;  // unreadable, or the model failed on it
  std::optional<std::string> model_failure;
  // The first window not scored that holds sound, and what its scores were.
  std::optional<std::size_t> unscored_sound;
  std::string unscored_why;
  // The first scored window with some scores that are not numbers.
  std::optional<std::size_t> partly_finite;
  std::string partly_why;
  bool resolved = false;  // handed to the caller, or given up
};

// Windows reserved up front at most; more grow as they decode.
constexpr std::size_t RESERVED_WINDOWS = 4096;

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
        batches_(plan.queued_batches),
        recordings_(inputs.size()),
        readers_left_(plan.readers) {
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
        start_threads(threads);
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
  // One reader and one worker first, then the rest. A limit on threads (or
  // processes, or memory for their stacks) that leaves fewer than planned
  // only makes the run slower: each batch's scores are the same on any
  // number of workers. Throws Error, naming the limit, when not even one of
  // each can start.
  void start_threads(std::vector<std::jthread>& threads) {
    std::string refused;
    const auto start = [&](auto body) {
      if (!refused.empty()) return false;
      try {
        threads.emplace_back(body);
        return true;
      } catch (const std::system_error& e) {
        refused = e.what();
        return false;
      }
    };
    const auto reader = [this] { read_recordings(); };
    const auto worker = [this] { score_batches(); };
    int readers = start(reader) ? 1 : 0;
    int workers = start(worker) ? 1 : 0;
    while (readers < plan_.readers && start(reader)) ++readers;
    while (workers < plan_.workers && start(worker)) ++workers;
    {
      std::lock_guard lock(mutex_);
      readers_left_ -= plan_.readers - readers;
      if (readers_left_ == 0) batches_.close();
    }
    if (refused.empty()) return;
    if (readers == 0 || workers == 0) {
      const std::string what = "could not start the analysis threads (" + refused +
                               "): a limit on processes or threads (ulimit -u) or on memory is reached";
      log_.error(what);
      throw Error(log_.failure_text(what));
    }
    log_.info("started " + std::to_string(readers) + " readers, " + std::to_string(workers) + " workers: " + refused);
  }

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
        if (r.partly_finite) {
          tell(r.given + ": the acoustic model gave " + r.partly_why + ", in the window at " +
               seconds_text(window_start(*r.partly_finite)) + "; its other species are scored");
        }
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
    std::unique_lock lock(mutex_);
    Recording& r = recordings_[index];
    std::vector<WindowResult> windows = std::exchange(r.windows, {});
    const double duration_s = r.duration_s;
    lock.unlock();
    return file_result(common::absolute_text(recordings_[index].given), std::move(windows), duration_s, settings_,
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
    std::lock_guard lock(mutex_);
    if (--readers_left_ == 0) batches_.close();
  }

  // The next recording no reader has taken, in the order given; nothing when
  // none is left or the run stopped.
  std::optional<std::size_t> take_recording() {
    std::lock_guard lock(mutex_);
    if (stopped_ || next_recording_ == recordings_.size()) return std::nullopt;
    return next_recording_++;
  }

  // Decodes recording `i` into batches of its own windows; false when the
  // run stopped.
  //
  // Whatever fails while decoding (a damaged or hostile header, memory its
  // claims would take, a rate no window can be cut at) makes this recording
  // unreadable and no other. Its batches queued before the failure are still
  // scored, unused.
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
        recordings_[i].windows.reserve(std::min<std::size_t>(reader->window_count(), RESERVED_WINDOWS));
      }
      Batch open;
      open.recording = i;
      const auto queue_open = [&] {
        {
          std::lock_guard lock(mutex_);
          Recording& r = recordings_[i];
          for (std::size_t k = 0; k < open.windows.size(); ++k) {
            WindowResult& w = r.windows.emplace_back();
            w.index = open.first_window + k;
            w.silent = open.silent[k];
          }
          r.pending += open.windows.size();
        }
        const std::size_t next = open.first_window + open.windows.size();
        const bool queued = batches_.push(std::exchange(open, Batch{}));
        open.recording = i;
        open.first_window = next;
        return queued;
      };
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
        open.windows.push_back(std::move(window.samples));
        open.silent.push_back(window.digital_silence);
        if (open.windows.size() == plan_.batch_windows && !queue_open()) return false;
      }
      if (!failure && !open.windows.empty() && !queue_open()) return false;
    }
    if (failure) log_.warning("could not read " + recordings_[i].given + ": " + *failure + "; skipped");
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    recordings_[i].unprocessed = recordings_[i].unprocessed || failure.has_value();
    recordings_[i].read_to_end = true;
    settle(i);
    return true;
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

  // Scores `batch`, all of one recording; when the model fails on it, that
  // recording goes unscored.
  void score(const Batch& batch, std::vector<float>& input) {
    std::string why;
    if (!infer(batch, input, why)) blame(batch, why);
  }

  // Runs the model on `batch` and stores its windows' rows; false with `why`
  // set when the model fails on them.
  bool infer(const Batch& batch, std::vector<float>& input, std::string& why) {
    const std::size_t n = batch.windows.size();
    input.clear();
    for (const auto& samples : batch.windows) input.insert(input.end(), samples.begin(), samples.end());
    InferredWindows inferred;
    try {
      inferred = infer_windows(model_, input, n);
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
    std::unique_lock ran(mutex_);
    sizes_ran_.insert(n);
    ran.unlock();
    const std::size_t n_species = model_.labels.size();
    std::vector<WindowResult> done(n);
    std::vector<std::optional<std::string>> wrong(n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto window = std::span(inferred.scores).subspan(k * n_species, n_species);
      done[k].embedding = inferred.embedding(model_, k);
      wrong[k] = non_finite_scores(window, model_.labels);
      done[k].scored = !wrong[k] || any_finite(window);
      if (done[k].scored) {
        done[k].rows = select_detections(window, settings_.default_confidence_threshold, settings_.top_k);
      }
    }
    std::lock_guard lock(mutex_);
    Recording& r = recordings_[batch.recording];
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t index = batch.first_window + k;
      WindowResult& w = r.windows[index];
      w.scored = done[k].scored;
      w.rows = std::move(done[k].rows);
      w.embedding = std::move(done[k].embedding);
      if (!wrong[k]) continue;
      if (w.scored && (!r.partly_finite || index < *r.partly_finite)) {
        r.partly_finite = index;
        r.partly_why = *wrong[k];
      } else if (!w.scored && !w.silent && (!r.unscored_sound || index < *r.unscored_sound)) {
        r.unscored_sound = index;
        r.unscored_why = *wrong[k];
      }
    }
    r.pending -= n;
    settle(batch.recording);
    return true;
  }

  // `batch` failed the model: its recording is left unprocessed. Unless the
  // model has run batches of this size before, as many windows of zeros tell
  // whether it fails on any such batch; then the failure is the model's, and
  // the run fails.
  void blame(const Batch& batch, const std::string& why) {
    const std::size_t n = batch.windows.size();
    std::unique_lock ran(mutex_);
    const bool ran_before = sizes_ran_.contains(n);
    ran.unlock();
    if (!ran_before) {
      try {
        score_windows(model_, std::vector<float>(n * WINDOW_SAMPLES, 0.0f), n);
      } catch (const std::exception& e) {
        throw Error(e.what());
      }
    }
    const std::size_t index = batch.recording;
    std::lock_guard lock(mutex_);
    Recording& r = recordings_[index];
    if (!r.model_failure) {
      r.model_failure = why;
      r.unprocessed = true;
      log_.warning("the acoustic model failed on " + r.given + ": " + why);
    }
    r.pending -= n;
    settle(index);
  }

  const RunModel& model_;
  const AcousticSettings settings_;
  const RunPlan plan_;
  RunLog& log_;
  const MessageSink& messages_;
  const PipelineHooks& hooks_;

  BatchQueue batches_;

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<Recording> recordings_;
  std::size_t next_recording_ = 0;
  int readers_left_;  // reader threads still running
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
