// The acoustic model: recordings in, per-recording result tables out.
//
// One run is a small pipeline. Reader threads each take the next recording
// not yet taken, decode it into 3 s windows and pack the windows that need
// scoring into batches on a bounded queue; worker threads take batches and
// score them with the one shared ONNX Runtime session; the caller's thread
// hands each recording's result to `on_file_complete` as soon as its last
// window is scored. Memory is bounded by the batches that can exist at once
// (see plan_run), not by the recordings' length.
#include "acoustic.hpp"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "audio/audio.hpp"
#include "labels_table.hpp"
#include "model_cache.hpp"
#include "model_files.hpp"
#include "paths.hpp"
#include "run_log.hpp"
#include "runtime.hpp"

namespace korvel::model {
namespace acoustic {

std::vector<Scored> select_detections(std::span<const float> scores, double threshold, std::optional<int> top_k) {
  // Scores are used as the model gives them: V3.0 models end in their own
  // sigmoid, and birdnet 1.3 adds none at the default sensitivity.
  const auto limit = static_cast<float>(threshold);
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // `!(s < limit)` keeps NaN, as birdnet 1.3's mask does.
    if (!(scores[i] < limit)) kept.push_back({i, scores[i]});
  }
  // birdnet 1.3 leaves the order of equal scores to numpy's partition routine,
  // which differs between CPUs; label order makes ours reproducible.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (std::isnan(a.confidence)) return false;
    if (std::isnan(b.confidence)) return true;
    return a.confidence > b.confidence;
  });
  if (top_k && kept.size() > static_cast<std::size_t>(*top_k)) kept.resize(static_cast<std::size_t>(*top_k));
  return kept;
}

std::optional<std::string> non_finite_scores(std::span<const float> scores, std::span<const std::string> labels) {
  std::size_t nans = 0, infinities = 0;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (std::isfinite(scores[i])) continue;
    ++(std::isnan(scores[i]) ? nans : infinities);
    if (!first) first = i;
  }
  if (!first) return std::nullopt;
  std::string text;
  if (nans > 0) text = "NaN for " + std::to_string(nans);
  if (infinities > 0) text += (nans > 0 ? " and infinity for " : "infinity for ") + std::to_string(infinities);
  text += " of " + std::to_string(scores.size()) + " species, the first ";
  return text + (*first < labels.size() ? labels[*first] : "#" + std::to_string(*first));
}

WindowTimes window_times(std::size_t index, double duration_s, double overlap_s, double speed) {
  const double hop = (kWindowSeconds - overlap_s) * speed;
  const auto start = static_cast<float>(static_cast<double>(index) * hop);
  const auto duration = static_cast<float>(duration_s);
  const auto end =
      static_cast<float>(std::min(static_cast<double>(start) + kWindowSeconds * speed, static_cast<double>(duration)));
  return {start, end};
}

void check_settings(const AcousticSettings& s, std::size_t n_species) {
  auto refuse = [](const std::string& what) { throw Error("invalid prediction settings: " + what); };
  if (s.top_k && (*s.top_k < 1 || static_cast<std::size_t>(*s.top_k) > n_species)) {
    refuse("top_k must be in [1, " + std::to_string(n_species) + "]");
  }
  if (std::isnan(s.default_confidence_threshold)) refuse("default_confidence_threshold is NaN");
  if (!is_valid_overlap(s.overlap_duration_s)) {
    refuse("overlap_duration_s must be in [0, 3)");
  }
  if (!(s.speed >= 0.01 && s.speed <= 100.0)) refuse("speed must be in [0.01, 100]");
  if (!(s.bandpass_fmin >= kModelFmin && s.bandpass_fmin < s.bandpass_fmax && s.bandpass_fmax <= kModelFmax)) {
    refuse("band-pass frequencies must be in [0, 15000] with fmin < fmax");
  }
  if (s.n_workers < 1) refuse("n_workers must be at least 1");
  if (s.batch_size < 1) refuse("batch_size must be at least 1");
}

std::size_t batch_memory_budget() {
  constexpr std::size_t least = std::size_t{64} << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return least;
  return std::max(least, static_cast<std::size_t>(pages) / 16 * static_cast<std::size_t>(page_size));
}

RunPlan plan_run(const AcousticSettings& s, std::size_t n_recordings, int cores, std::size_t budget) {
  cores = std::max(1, cores);
  RunPlan plan;
  plan.workers = std::clamp(s.n_workers, 1, cores);
  plan.readers = static_cast<int>(std::clamp<std::size_t>(n_recordings, 1, static_cast<std::size_t>(cores)));
  const auto workers = static_cast<std::size_t>(plan.workers);
  // Batches in flight: one filling per reader, one scored per worker, and at
  // most two per worker queued (fewer windows than kMinQueuedWindows only
  // when batches are small).
  const std::size_t shares = static_cast<std::size_t>(plan.readers) + 3 * workers;
  const std::size_t budget_windows = budget / kWindowBytes;
  const std::size_t fit =
      budget_windows > kMinQueuedWindows + shares ? (budget_windows - kMinQueuedWindows) / shares : 1;
  plan.batch_windows = std::min(static_cast<std::size_t>(std::max(1, s.batch_size)), fit);
  plan.queued_batches = std::max(2 * workers, (kMinQueuedWindows + plan.batch_windows - 1) / plan.batch_windows);
  return plan;
}

}  // namespace acoustic

namespace {

using acoustic::Scored;

// How a session is made; a job whose setting differs gets a fresh session.
struct SessionSetting {
  int threads = 1;
  // Pre-packed weights make a session slower to create and larger, and pay
  // off only on batches of several windows: one window at a time runs faster
  // on the weights as they are.
  bool prepack = false;
  bool operator==(const SessionSetting&) const = default;
};

SessionSetting session_setting(int threads, std::size_t batch_windows) { return {threads, batch_windows > 1}; }

// What every worker of a run reads and nobody changes during it.
struct Shared {
  std::filesystem::path model;
  std::filesystem::path cache;  // of optimised copies; empty: none
  std::vector<std::string> labels;
  std::string input_name;
  std::string scores_name;  // the output with one score per label
  std::unique_ptr<runtime::Session> session;
  SessionSetting session_setting;
  bool session_logged = false;              // its STFT nodes left to ONNX Runtime are in a run log
  std::optional<std::string> session_note;  // why its optimised copy was not used
  std::filesystem::path checked_entry;      // the copy a session was made from, checked then
};

// birdnet 1.3's split of the cores: each of n workers gets cores / n
// threads, so one worker alone uses every core and several don't compete.
int threads_per_worker(int n_workers) { return std::max(1, runtime::physical_cores() / n_workers); }

// `checked_entry`: a copy this process has checked already, which a session
// for another setting maps without reading it all again.
OpenedModel open_session(const std::filesystem::path& model, const std::filesystem::path& cache,
                         const SessionSetting& setting, const std::filesystem::path& checked_entry = {}) {
  const runtime::SessionOptions options{
      .intra_op_threads = setting.threads, .inter_op_threads = 1, .prepack_weights = setting.prepack};
  try {
    if (cache.empty()) return {std::make_unique<runtime::Session>(model, options), std::nullopt, false, {}};
    return open_through_cache(model, cache, options, static_cast<std::int64_t>(acoustic::kWindowSamples),
                              checked_entry);
  } catch (const runtime::Error& e) {
    throw Error(e.what());
  }
}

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
  Run(const Shared& model, const std::vector<std::string>& inputs, const AcousticSettings& settings,
      const acoustic::RunPlan& plan, RunLog& log)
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
      const auto times = acoustic::window_times(w, duration_s, settings_.overlap_duration_s, settings_.speed);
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
    ws.sample_rate = acoustic::kSampleRate;
    ws.window_s = acoustic::kWindowSeconds;
    ws.overlap_s = settings_.overlap_duration_s;
    ws.speed = settings_.speed;
    ws.bandpass_fmin = settings_.bandpass_fmin;
    ws.bandpass_fmax = settings_.bandpass_fmax;
    ws.full_band_fmin = acoustic::kModelFmin;
    ws.full_band_fmax = acoustic::kModelFmax;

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
        if (batch.slots.empty()) batch.samples.reserve(plan_.batch_windows * acoustic::kWindowSamples);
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
    const std::int64_t width = static_cast<std::int64_t>(acoustic::kWindowSamples);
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
        auto scores = model_.session->run(model_.input_name, batch.samples, shape, outputs).at(0);
        if (scores.values.size() != batch.slots.size() * n_species) {
          throw runtime::Error("output \"" + model_.scores_name + "\" gave " + std::to_string(scores.values.size()) +
                               " values for " + std::to_string(batch.slots.size()) + " windows of " +
                               std::to_string(n_species) + " species");
        }
        for (std::size_t k = 0; k < batch.slots.size(); ++k) {
          const auto window = std::span(scores.values).subspan(k * n_species, n_species);
          // A NaN score would read as a window not scored; the model failed.
          if (const auto wrong = acoustic::non_finite_scores(window, model_.labels)) {
            fail(non_finite_failure(batch.slots[k]), *wrong);
            return;
          }
          selected[k] = acoustic::select_detections(window, settings_.default_confidence_threshold, settings_.top_k);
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
    const double start = acoustic::window_times(slot.window, std::numeric_limits<double>::infinity(),
                                                settings_.overlap_duration_s, settings_.speed)
                             .start_time;
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), start, std::chars_format::fixed, 1).ptr;
    return "the acoustic model gave non-finite scores for " + recordings_[slot.recording].given + " in the window at " +
           std::string(text.data(), end) + " s";
  }

  const Shared& model_;
  const AcousticSettings settings_;
  const acoustic::RunPlan plan_;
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

class OnnxAcousticModel final : public AcousticModel {
 public:
  OnnxAcousticModel(Shared shared, MessageSink messages) : shared_(std::move(shared)), messages_(std::move(messages)) {
    report_session_note();
  }

  const std::vector<std::string>& species_list() const override { return shared_.labels; }
  std::filesystem::path model_path() const override { return shared_.model; }
  std::unordered_map<std::string, std::string> species_classes() const override {
    return species_classes_beside(shared_.model);
  }

  RunResult predict(const std::vector<std::string>& inputs, const AcousticSettings& settings,
                    const FileCallback& on_file_complete) override {
    std::lock_guard job(job_);
    RunLog log("korvel_acoustic");
    try {
      acoustic::check_settings(settings, shared_.labels.size());
    } catch (const Error& e) {
      log.error(e.what());
      throw Error(log.failure_text(e.what()));
    }
    // A recording named twice (in any spelling of its path) is analysed once,
    // as birdnet 1.3 does.
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const auto& input : inputs) {
      if (seen.insert(common::absolute_text(input)).second) unique.push_back(input);
    }
    const acoustic::RunPlan plan =
        acoustic::plan_run(settings, unique.size(), runtime::physical_cores(), acoustic::batch_memory_budget());
    // Threads and pre-packing are fixed when a session is made: another
    // setting gets a fresh session, the old one released first so memory
    // never doubles.
    const SessionSetting setting = session_setting(threads_per_worker(plan.workers), plan.batch_windows);
    if (!shared_.session || shared_.session_setting != setting) {
      shared_.session.reset();
      try {
        auto opened = open_session(shared_.model, shared_.cache, setting, shared_.checked_entry);
        shared_.session = std::move(opened.session);
        shared_.session_note = std::move(opened.note);
        shared_.checked_entry = std::move(opened.entry);
      } catch (const Error& e) {
        log.error(e.what());
        throw Error(log.failure_text(e.what()));
      }
      shared_.session_setting = setting;
      shared_.session_logged = false;
    }
    if (!shared_.session_logged) {
      report_session_note();
      if (shared_.session_note) log.warning(*shared_.session_note);
      for (const auto& node : shared_.session->stft_nodes()) {
        if (!node.own_kernel) log.info("STFT node " + node.name + " runs on ONNX Runtime's own kernel: " + node.why);
      }
      shared_.session_logged = true;
    }
    Run run(shared_, unique, settings, plan, log);
    return run.execute(on_file_complete ? on_file_complete : [](const FileResult&) {});
  }

 private:
  // Tells the caller why the optimised copy was not used, once per model: a
  // session made later for another thread count meets the same trouble (its
  // note differs only in the names of its temporary files), and its run log
  // has the note anyway.
  void report_session_note() {
    if (!shared_.session_note || !messages_ || note_reported_) return;
    messages_(MessageKind::note, "Note: " + *shared_.session_note);
    note_reported_ = true;
  }

  Shared shared_;
  MessageSink messages_;
  bool note_reported_ = false;
  std::mutex job_;
};

// A free first dimension is the batch; any other is unknown until the model runs.
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i ? ", " : "") + (shape[i] >= 0 ? std::to_string(shape[i]) : i == 0 ? std::string("batch") : "?");
  }
  return text + "]";
}

// Per output, its width N if it is a float32 [batch, N] output, else nothing.
// Free widths are learnt from one silent window.
std::vector<std::optional<std::int64_t>> score_widths(const runtime::Session& session, const std::string& input_name,
                                                      const std::string& where) {
  const auto& outputs = session.outputs();
  std::vector<std::optional<std::int64_t>> widths(outputs.size());
  std::vector<std::string> free;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].type != runtime::ElementType::float32 || outputs[i].shape.size() != 2) continue;
    if (outputs[i].shape[1] >= 0) {
      widths[i] = outputs[i].shape[1];
    } else {
      free.push_back(outputs[i].name);
    }
  }
  if (free.empty()) return widths;
  std::vector<runtime::Tensor> probed;
  try {
    const std::vector<float> probe(acoustic::kWindowSamples, 0.0f);
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(acoustic::kWindowSamples)};
    probed = session.run(input_name, probe, shape, free);
  } catch (const runtime::Error& e) {
    throw Error(where + " failed on a test window: " + e.what());
  }
  for (const auto& tensor : probed) {
    if (tensor.shape.size() != 2) continue;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].name == tensor.name) widths[i] = tensor.shape[1];
    }
  }
  return widths;
}

// The output that holds the scores. Published exports of the model differ in
// the names and the order of their outputs (birdnet 1.3 takes output 0 and
// ignores names), so the width decides: the float32 [batch, N] output with one
// score per label. Only among several such outputs does the name
// "predictions" decide, and then the order, as birdnet's output 0 would.
// Embeddings are not used here, so no other output is required.
std::size_t scores_output(const runtime::Session& session, const std::string& input_name, std::size_t n_labels,
                          const std::filesystem::path& labels_file, const std::string& where) {
  const auto& outputs = session.outputs();
  const auto widths = score_widths(session, input_name, where);
  std::vector<std::size_t> fits;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (widths[i] && *widths[i] == static_cast<std::int64_t>(n_labels)) fits.push_back(i);
  }
  for (std::size_t i : fits) {
    if (outputs[i].name == "predictions") return i;
  }
  if (!fits.empty()) return fits.front();

  std::string found;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto shape = outputs[i].shape;
    if (widths[i]) shape[1] = *widths[i];
    found += (i ? ", " : "") + outputs[i].name + " " + shape_text(shape) +
             (outputs[i].type == runtime::ElementType::float32 ? "" : " (not float32)");
  }
  throw Error(where + " has no float32 output [batch, " + std::to_string(n_labels) + "] for the " +
              std::to_string(n_labels) + " labels of " + labels_file.string() +
              " (outputs: " + (found.empty() ? "none" : found) + ")");
}

}  // namespace

std::unique_ptr<AcousticModel> load_acoustic_files(const ModelFiles& files) { return load_acoustic_files(files, {}); }

std::unique_ptr<AcousticModel> load_acoustic_files(const ModelFiles& files, const std::filesystem::path& cache,
                                                   MessageSink messages) {
  const std::string where = "acoustic model " + files.model.string();
  auto labels = read_labels(files.labels);
  // Made for one worker and one window at a time, the defaults; predict
  // remakes it for another setting.
  const SessionSetting setting = session_setting(threads_per_worker(1), 1);
  auto opened = open_session(files.model, cache, setting);
  const runtime::Session& session = *opened.session;

  if (session.inputs().empty()) throw Error(where + " has no input");
  // The first input, as birdnet 1.3 takes it.
  const runtime::TensorInfo& input = session.inputs().front();
  const auto width = static_cast<std::int64_t>(acoustic::kWindowSamples);
  if (input.type != runtime::ElementType::float32 || input.shape.size() != 2 ||
      (input.shape[1] >= 0 && input.shape[1] != width)) {
    throw Error(where + ": expected a float32 input [batch, 96000], found " + shape_text(input.shape) +
                (input.type == runtime::ElementType::float32 ? "" : " of another type"));
  }
  const std::size_t scores = scores_output(session, input.name, labels.size(), files.labels, where);
  std::string input_name = input.name;
  std::string scores_name = session.outputs()[scores].name;
  return std::make_unique<OnnxAcousticModel>(
      Shared{files.model, cache, std::move(labels), std::move(input_name), std::move(scores_name),
             std::move(opened.session), setting, false, std::move(opened.note), std::move(opened.entry)},
      std::move(messages));
}

}  // namespace korvel::model
