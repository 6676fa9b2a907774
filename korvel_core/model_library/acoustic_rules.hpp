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

// The result of one recording, `input` as its absolute path: per window its
// rows (`rows`), or one row with a NaN confidence where `unscored`.
FileResult file_result(const std::string& input, const std::vector<std::vector<Scored>>& rows,
                       const std::vector<bool>& unscored, double duration_s, const AcousticSettings& settings,
                       std::span<const std::string> labels);

// "4.5 s": a time with one decimal, for messages.
std::string seconds_text(double seconds);

// Throws Error for settings birdnet 1.3 refuses.
void check_settings(const AcousticSettings& settings, std::size_t n_species);

}  // namespace korvel::model::acoustic
