/*
 * Lays out the windows of a recording played at a changed speed. The constructor checks the
 * settings, then derives a window length and a step in both played and source frames, and at()
 * multiplies an index by those steps and clips to the recording's end. Nothing changes after
 * construction, so at() may be called in any order for an index below size().
 */
#include "model_library/audio/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace korvel::audio {

std::int64_t round_half_even(double value) {
  // Spelled out instead of std::nearbyint so that a changed floating-point
  // rounding mode can't move window boundaries.
  const double floor_v = std::floor(value);
  const double diff = value - floor_v;
  double result = floor_v;
  // A tie goes to the even neighbour: 2.5 has floor 2 and stays 2, while 3.5 has floor 3 and
  // becomes 4. Negative values work too, as -2.5 has floor -3 and becomes -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(floor_v, 2.0) != 0.0)) result = floor_v + 1.0;
  return static_cast<std::int64_t>(result);
}

WindowSchedule::WindowSchedule(std::int64_t source_frames, int source_rate, const WindowSettings& settings)
    : source_frames_(source_frames) {
  if (source_rate <= 0) throw std::invalid_argument("sample rate must be positive");
  if (settings.sample_rate <= 0) throw std::invalid_argument("the windows' sample rate must be positive");
  if (!(settings.window_s > 0)) throw std::invalid_argument("window length must be positive");
  // Written as a negated condition so that NaN, which fails each comparison, is rejected as well.
  if (!(settings.overlap_s >= 0 && settings.overlap_s < settings.window_s))
    throw std::invalid_argument("overlap must be at least 0 and shorter than the window");
  if (!(settings.speed > 0) || !std::isfinite(settings.speed)) throw std::invalid_argument("speed must be positive");

  const double speed = settings.speed;
  duration_s_ = static_cast<double>(source_frames) / source_rate;
  hop_s_ = (settings.window_s - settings.overlap_s) * speed;
  window_played_s_ = settings.window_s * speed;

  played_window_ = round_half_even(settings.window_s * source_rate);
  const std::int64_t played_overlap = round_half_even(settings.overlap_s * source_rate);
  played_step_ = played_window_ - played_overlap;
  source_window_ = round_half_even(static_cast<double>(played_window_) * speed);
  // At 16000 Hz with a 30 s window, 5 s overlap and speed 1.5, the played window is 480000 and its
  // step 400000; the source window is 720000 and its step 720000 - 120000 = 600000.
  source_step_ = source_window_ - round_half_even(static_cast<double>(played_overlap) * speed);
  if (played_window_ <= 0 || played_step_ <= 0 || source_step_ <= 0)
    throw std::invalid_argument("window, overlap and speed leave no step between windows at " +
                                std::to_string(source_rate) + " Hz");

  // An empty recording keeps count_ at 0, so at() has no valid index; bad settings have already
  // thrown.
  if (source_frames <= 0) return;
  if (speed < 1.0 / static_cast<double>(played_window_))
    throw std::invalid_argument("speed is too low for a window at " + std::to_string(source_rate) + " Hz");
  if (speed > static_cast<double>(source_frames))
    throw ReadError("recording of " + std::to_string(source_frames) + " frames is too short for speed " +
                    std::to_string(speed));

  played_frames_ = round_half_even(static_cast<double>(source_frames) * (1.0 / speed));
  // Division rounded up, so a remainder gets its own short window: 1000000 played frames at step
  // 400000 give 3 windows, the last with 200000.
  count_ = static_cast<std::size_t>((played_frames_ + played_step_ - 1) / played_step_);
}

WindowSpan WindowSchedule::at(std::size_t index) const {
  const auto i = static_cast<std::int64_t>(index);
  const std::int64_t played_begin = i * played_step_;
  const std::int64_t played_end = std::min(played_begin + played_window_, played_frames_);
  // At extreme speeds the two grids can disagree on the count by a window;
  // a window past the end of the source grid has nothing to read.
  const std::int64_t source_begin = std::min(i * source_step_, source_frames_);
  const std::int64_t source_end = std::min(source_begin + source_window_, source_frames_);
  // Times come from seconds rather than from the rounded frame positions, so frame rounding
  // doesn't build up in them.
  const double start = static_cast<double>(i) * hop_s_;
  return WindowSpan{source_begin, source_end, played_end - played_begin, start,
                    std::min(start + window_played_s_, duration_s_)};
}

}  // namespace korvel::audio
