// Where each window of a recording starts and ends, in source frames and in
// seconds. Pure arithmetic, kept apart from decoding so it can be checked
// against the Python library's own numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model_library/audio/audio.hpp"

namespace korvel::audio {

struct WindowSpan {
  std::int64_t source_begin, source_end;  // frames of the recording: [begin, end)
  std::int64_t stretched_frames;          // length after the speed change, at the source rate
  double start_time, end_time;            // seconds
};

// Rounds half to even, as Python's round() does.
std::int64_t round_half_even(double value);

// Windows follow two integer grids: one over the recording as played at
// `speed` (decides the count and each window's stretched length) and one over
// the source frames (decides which frames are read). A window starts every
// window_s - overlap_s seconds of played time; the last one may be short and
// is zero-padded by the reader.
class WindowSchedule {
 public:
  // Throws std::invalid_argument for settings no recording can satisfy and
  // ReadError when this recording is too short for `speed`.
  WindowSchedule(std::int64_t source_frames, int source_rate, const WindowSettings& settings);

  std::size_t size() const { return count_; }
  WindowSpan at(std::size_t index) const;
  // The longest source span any window reads.
  std::int64_t max_source_frames() const { return source_window_; }

 private:
  std::int64_t source_frames_;
  double duration_s_;
  double hop_s_, window_played_s_;
  std::int64_t played_frames_, played_window_, played_step_;
  std::int64_t source_window_, source_step_;
  std::size_t count_ = 0;
};

}  // namespace korvel::audio
