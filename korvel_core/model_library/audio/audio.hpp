// Audio input for the acoustic model: decoding, mono mix, resampling,
// band-pass and cutting into fixed-length windows. Knows nothing of models.
//
//   korvel::audio::WindowSettings settings{.sample_rate = rate, .window_s = seconds};
//   korvel::audio::WindowReader reader(path, settings);
//   while (auto window = reader.next()) {
//     score(window->samples);                        // sample_rate*window_s floats
//   }
//
// A WindowReader streams the recording: its memory does not grow with the
// recording's length. One reader belongs to one thread; separate readers may
// be used from separate threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::audio {

// The model's numbers (its rate, window and band) are the caller's to give:
// the acoustic model's come from its description (acoustic/reading.hpp's
// window_settings). A reader refuses settings without a rate or a window.
struct WindowSettings {
  int sample_rate = 0;  // every window is at this rate
  double window_s = 0;
  double overlap_s = 0;  // windows start every window_s - overlap_s seconds
  double speed = 1;      // >1 plays the recording faster: shorter times
  double bandpass_fmin = 0, bandpass_fmax = 0;
  // The band the model already covers: raising fmin above full_band_fmin
  // adds a high-pass, lowering fmax below full_band_fmax a low-pass; the
  // full band is not filtered at all.
  double full_band_fmin = 0, full_band_fmax = 0;
};

struct Window {
  double start_time, end_time;  // seconds in the recording as it was read
  std::vector<float> samples;   // exactly sample_rate*window_s, zero-padded at the end
  // Every decoded (mono) sample of the recording that the window covers is
  // exactly zero. Decided before resampling and filtering, so nothing from
  // outside the window nor filter ringing can clear it; padding doesn't count.
  bool digital_silence;
};

// The recording can't be read: missing, unreadable, zero bytes, corrupt,
// truncated or in a format the decoder doesn't support.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WindowReader {
 public:
  // Opens the file and checks its header; throws ReadError, or
  // std::invalid_argument for settings that no recording can satisfy.
  WindowReader(const std::filesystem::path& path, const WindowSettings& settings);
  ~WindowReader();
  WindowReader(WindowReader&&) noexcept;
  WindowReader& operator=(WindowReader&&) noexcept;

  // The next window, or nothing after the last one. Throws ReadError when the
  // stream turns out to be corrupt or truncated partway.
  std::optional<Window> next();
  // The same into a caller's window, reusing its buffer; false after the last.
  bool next(Window& into);
  // How many windows the recording gives in all.
  std::size_t window_count() const;

  // The recording's length in seconds as decoded (before speed).
  double duration() const;
  // The decoded file's own rate and channel count.
  int source_sample_rate() const;
  int source_channels() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::audio
