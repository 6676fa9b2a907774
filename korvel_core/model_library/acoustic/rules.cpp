/*
 * Turns one window's raw scores into rows, sets the rows of a whole recording beside their times,
 * and checks prediction settings. select_detections gives species indices and confidences;
 * file_result later resolves them to labels and takes the times from window_times. Both settings
 * checks end in one shared function, so their wording can't drift apart. Nothing is kept between
 * calls.
 */
#include "model_library/acoustic/rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace korvel::model::acoustic {

// A score equal to the threshold in float32 passes only because the threshold is narrowed first:
// 0.7f is about 0.69999999, so compared with the double 0.7 it would be dropped.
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
    // NaNs go last and tie with each other; without these two tests a NaN would tie with every
    // number, which is no valid ordering for a sort. With a threshold of 0.1, the scores 0.2, NaN,
    // 0.9 become 0.9, 0.2, NaN, so top_k cuts NaNs first.
    if (std::isnan(a.confidence)) return false;
    if (std::isnan(b.confidence)) return true;
    return a.confidence > b.confidence;
  });
  if (top_k && kept.size() > static_cast<std::size_t>(*top_k)) kept.resize(static_cast<std::size_t>(*top_k));
  return kept;
}

bool any_finite(std::span<const float> scores) {
  return std::any_of(scores.begin(), scores.end(), [](float s) { return std::isfinite(s); });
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
  // A position beyond the labels is named by its index, as in "#7".
  return text + (*first < labels.size() ? labels[*first] : "#" + std::to_string(*first));
}

WindowTimes window_times(std::size_t index, double duration_s, double overlap_s, double speed) {
  // Speed stretches a window over the recording's own time: with 3 s windows, 1 s overlap and
  // speed 2, the hop is 4 s and window 2 runs from 8 s to 14 s, or to 10 s in a recording that
  // long.
  const double hop = (WINDOW_SECONDS - overlap_s) * speed;
  const auto start = static_cast<float>(static_cast<double>(index) * hop);
  const auto duration = static_cast<float>(duration_s);
  const auto end =
      static_cast<float>(std::min(static_cast<double>(start) + WINDOW_SECONDS * speed, static_cast<double>(duration)));
  return {start, end};
}

FileResult file_result(const std::string& input, std::vector<WindowResult> windows, double duration_s,
                       const AcousticSettings& settings, std::span<const std::string> labels) {
  FileResult result;
  result.inputs.push_back(input);
  result.duration_s = duration_s;
  for (WindowResult& w : windows) {
    const auto times = window_times(w.index, duration_s, settings.overlap_duration_s, settings.speed);
    const std::size_t rows = w.scored ? w.rows.size() : 1;
    // The table's size, read before this window's rows are appended, is the index of its first
    // row. A scored window without detections gets a count of 0; one not scored counts its single
    // NaN row.
    result.windows.push_back(
        {times.start_time, times.end_time, w.scored, result.table.rows.size(), rows, std::move(w.embedding)});
    if (!w.scored) {
      result.table.rows.push_back(
          {input, times.start_time, times.end_time, "", std::numeric_limits<double>::quiet_NaN()});
      continue;
    }
    for (const Scored& s : w.rows) {
      result.table.rows.push_back({input, times.start_time, times.end_time, labels[s.species], s.confidence});
    }
  }
  return result;
}

std::string seconds_text(double seconds) {
  std::array<char, 32> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed, 1).ptr;
  return std::string(text.data(), end) + " s";
}

namespace {

// One of the model's numbers in a message; each is a whole number.
std::string whole(double value) { return std::to_string(static_cast<long long>(value)); }

// Reports only the first problem found. Without a species count, top_k is checked against its
// lower bound alone and the text says "species" in place of the number.
std::optional<std::string> settings_problem(const AcousticSettings& s, std::optional<std::size_t> n_species) {
  if (s.top_k && (*s.top_k < 1 || (n_species && static_cast<std::size_t>(*s.top_k) > *n_species))) {
    return "top_k must be in [1, " + (n_species ? std::to_string(*n_species) : std::string("species")) + "]";
  }
  // Every comparison with a NaN threshold is false, so select_detections would keep every species.
  if (std::isnan(s.default_confidence_threshold)) return "default_confidence_threshold is NaN";
  if (!is_valid_overlap(s.overlap_duration_s))
    return "overlap_duration_s must be in [0, " + whole(WINDOW_SECONDS) + ")";
  // The negated form, here and for the band, refuses NaN too.
  if (!(s.speed >= 0.01 && s.speed <= 100.0)) return "speed must be in [0.01, 100]";
  if (!(s.bandpass_fmin >= MODEL_FMIN && s.bandpass_fmin < s.bandpass_fmax && s.bandpass_fmax <= MODEL_FMAX)) {
    return "band-pass frequencies must be in [" + whole(MODEL_FMIN) + ", " + whole(MODEL_FMAX) + "] with fmin < fmax";
  }
  if (s.n_workers < 1) return "n_workers must be at least 1";
  if (s.batch_size < 1) return "batch_size must be at least 1";
  return std::nullopt;
}

constexpr std::string_view REFUSAL = "invalid prediction settings: ";

}  // namespace

void check_settings(const AcousticSettings& s, std::size_t n_species) {
  if (const auto problem = settings_problem(s, n_species)) throw Error(std::string(REFUSAL) + *problem);
}

}  // namespace korvel::model::acoustic

namespace korvel::model {

std::optional<std::string> acoustic_settings_problem(const AcousticSettings& settings) {
  if (const auto problem = acoustic::settings_problem(settings, std::nullopt)) {
    return std::string(acoustic::REFUSAL) + *problem;
  }
  return std::nullopt;
}

}  // namespace korvel::model
