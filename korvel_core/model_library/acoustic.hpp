// Pieces of the acoustic model that follow the Python library `birdnet`'s
// result rules, kept apart from the worker pool so they can be tested alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model_library.hpp"

namespace korvel::model::acoustic {

inline constexpr int kSampleRate = 32000;
inline constexpr double kWindowSeconds = ACOUSTIC_WINDOW_SECONDS;
inline constexpr auto kWindowSamples = static_cast<std::size_t>(kSampleRate * kWindowSeconds);
// The band the model covers; a band-pass inside it filters the audio.
inline constexpr double kModelFmin = 0;
inline constexpr double kModelFmax = 15000;

struct Scored {
  std::size_t species;  // index into the labels
  float confidence;
};

// The species of one window that become rows, in row order: scores at or above
// the threshold (compared in float32, as the scores are), highest first,
// equal scores in label order, then at most `top_k` of them.
std::vector<Scored> select_detections(std::span<const float> scores, double threshold, std::optional<int> top_k);

struct WindowTimes {
  double start_time;
  double end_time;
};

// What is wrong with one window's scores when the model gave NaN or infinity
// among them ("NaN for 3 and infinity for 1 of 24 species, the first Genus
// species0_Common name 0"); nothing when every score is a number. `labels`
// names the scores in order.
std::optional<std::string> non_finite_scores(std::span<const float> scores, std::span<const std::string> labels);

// Times of window `index` of a recording of `duration_s` seconds. As in
// birdnet 1.3, times are float32 values: index * hop, and the end cut at the
// recording's end.
WindowTimes window_times(std::size_t index, double duration_s, double overlap_s, double speed);

// Throws Error for settings birdnet 1.3 refuses.
void check_settings(const AcousticSettings& settings, std::size_t n_species);

// The threads and buffers of one run. Settings may ask for more than the
// machine can use at once (a billion workers, a batch of the whole job); a run
// gets what can work at once and fits its memory budget. That changes how
// fast it goes and how much memory it takes, never its results.
struct RunPlan {
  int workers = 1;                 // threads scoring batches, sharing the session
  int readers = 1;                 // threads decoding, one recording each at a time
  std::size_t batch_windows = 1;   // windows per batch
  std::size_t queued_batches = 1;  // batches decoded and waiting for a worker
};

inline constexpr std::size_t kWindowBytes = kWindowSamples * sizeof(float);
// Decoded windows that may wait for the workers however small the batches:
// enough to bridge a reader's late wake-up on a busy machine (tens of
// milliseconds), so that the workers don't starve meanwhile.
inline constexpr std::size_t kMinQueuedWindows = 16;

// Bytes the batch buffers of a run may hold at once on this machine: a share
// of its memory, so that the model's own working memory for those batches
// still fits beside them.
std::size_t batch_memory_budget();

// More workers than cores only wait for each other, and more readers than
// recordings or cores have nothing to do. Every batch buffer that can exist
// at once (one filling per reader, the queue, one per worker) fits `budget`,
// unless even batches of one window don't.
RunPlan plan_run(const AcousticSettings& settings, std::size_t n_recordings, int cores, std::size_t budget);

}  // namespace korvel::model::acoustic

namespace korvel::model {

// load_acoustic_files, with the model opened through its optimised copy
// under `cache` (model_cache.hpp); an empty `cache` opens the file as it is.
// Why a copy could not be used goes to `messages` as a note, once per model.
std::unique_ptr<AcousticModel> load_acoustic_files(const ModelFiles& files, const std::filesystem::path& cache,
                                                   MessageSink messages = {});

}  // namespace korvel::model
