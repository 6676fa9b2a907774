// The acoustic model's window and result rules, as the Python library
// `birdnet` applies them; no threads, no sessions, so they are tested alone.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model_library.hpp"

namespace korvel::model::acoustic {

// The model's numbers (ACOUSTIC_MODEL in model_library.hpp) as this room
// uses them; a band-pass inside the model's band filters the audio.
inline constexpr int SAMPLE_RATE = ACOUSTIC_MODEL.sample_rate;
inline constexpr double WINDOW_SECONDS = ACOUSTIC_MODEL.window_s;
inline constexpr std::size_t WINDOW_SAMPLES = ACOUSTIC_MODEL.window_samples();
inline constexpr double MODEL_FMIN = ACOUSTIC_MODEL.fmin;
inline constexpr double MODEL_FMAX = ACOUSTIC_MODEL.fmax;
inline constexpr std::size_t EMBEDDING_WIDTH = ACOUSTIC_MODEL.embedding_width;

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

// Whether any of one window's scores is a number: a window with none is a
// window not scored; one with some keeps them, and its non-finite ones go
// through select_detections as birdnet 1.3 passes them on (a NaN or +inf
// score is at or above every threshold and becomes a row).
bool any_finite(std::span<const float> scores);

// What is wrong with one window's scores when the model gave NaN or infinity
// among them ("NaN for 3 and infinity for 1 of 24 species, the first Genus
// species0_Common name 0"); nothing when every score is a number. `labels`
// names the scores in order.
std::optional<std::string> non_finite_scores(std::span<const float> scores, std::span<const std::string> labels);

// Times of window `index` of a recording of `duration_s` seconds. As in
// birdnet 1.3, times are float32 values: index * hop, and the end cut at the
// recording's end.
WindowTimes window_times(std::size_t index, double duration_s, double overlap_s, double speed);

// One window of a recording as a run has it: what the model made of it.
struct WindowResult {
  std::size_t index = 0;  // its place in the recording; its times follow from it
  bool silent = false;    // every sample exactly zero
  // False when the model gave no finite score for it: a window not scored.
  bool scored = false;
  std::vector<Scored> rows;      // select_detections of its scores
  std::vector<float> embedding;  // when the run keeps embeddings
};

// The result of one recording, `input` as its absolute path: per window its
// rows, or one row with a NaN confidence and no species where not scored.
// Each window's record too, its embedding moved out of `windows`.
FileResult file_result(const std::string& input, std::vector<WindowResult> windows, double duration_s,
                       const AcousticSettings& settings, std::span<const std::string> labels);

// "4.5 s": a time with one decimal, for messages.
std::string seconds_text(double seconds);

// Throws Error for settings birdnet 1.3 refuses.
void check_settings(const AcousticSettings& settings, std::size_t n_species);

}  // namespace korvel::model::acoustic
