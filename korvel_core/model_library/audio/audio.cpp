#include "model_library/audio/audio.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "model_library/audio/bandpass.hpp"
#include "model_library/audio/decoder.hpp"
#include "model_library/audio/schedule.hpp"
#include "model_library/audio/spectral_resampler.hpp"

namespace korvel::audio {

namespace {
// A window at 96 kHz, three seconds long.
constexpr std::int64_t RESERVED_SOURCE_FRAMES = 288000;
}  // namespace

// Each window is processed on its own, as the Python library does: read the
// source span, stretch it by `speed`, resample it to the target rate, pad it
// and filter it from rest. So only one window's source frames are held.
struct WindowReader::State {
  WindowSettings settings;
  MonoDecoder decoder;
  WindowSchedule schedule;
  std::optional<TransferFunction> filter;
  std::size_t window_samples;
  std::size_t next_index = 0;

  // Source frames [buffer_begin, buffer_begin + buffer.size()) in mono.
  std::vector<float> buffer;
  std::int64_t buffer_begin = 0;

  SpectralResampler resampler;
  std::vector<float> stretched;
  std::vector<double> filter_state;

  State(const std::filesystem::path& path, const WindowSettings& s)
      : settings(s),
        decoder(path),
        schedule(decoder.frames(), decoder.sample_rate(), s),
        filter(design_bandpass(s.bandpass_fmin, s.bandpass_fmax, s.full_band_fmin, s.full_band_fmax, s.sample_rate)),
        window_samples(static_cast<std::size_t>(round_half_even(s.sample_rate * s.window_s))) {
    // The header's rate and length are claims: reserve no more than a
    // typical window, and let the buffer grow only with frames that decode.
    buffer.reserve(
        static_cast<std::size_t>(std::min({schedule.max_source_frames(), decoder.frames(), RESERVED_SOURCE_FRAMES})));
  }

  std::span<const float> source(std::int64_t begin, std::int64_t end) {
    // Spans only move forward; drop what lies before this one.
    const std::int64_t drop = std::min<std::int64_t>(begin - buffer_begin, static_cast<std::int64_t>(buffer.size()));
    buffer.erase(buffer.begin(), buffer.begin() + drop);
    buffer_begin += drop;
    if (buffer_begin < begin) {  // a gap between spans: decode and discard it
      decoder.read(begin - buffer_begin, buffer);
      buffer.clear();
      buffer_begin = begin;
    }
    const std::int64_t have_end = buffer_begin + static_cast<std::int64_t>(buffer.size());
    if (end > have_end) decoder.read(end - have_end, buffer);
    return std::span<const float>(buffer).subspan(static_cast<std::size_t>(begin - buffer_begin),
                                                  static_cast<std::size_t>(end - begin));
  }

  void fill(std::size_t index, Window& window) {
    const WindowSpan span = schedule.at(index);
    std::span<const float> samples = source(span.source_begin, span.source_end);
    window.start_time = span.start_time;
    window.end_time = span.end_time;
    window.digital_silence = std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
    if (window.digital_silence) {
      // Resampling and filtering zeros from rest give zeros: skip the work.
      window.samples.assign(window_samples, 0.0f);
      return;
    }

    if (!samples.empty() && static_cast<std::int64_t>(samples.size()) != span.stretched_frames) {
      resampler.resample(samples, static_cast<std::size_t>(span.stretched_frames), stretched);
      samples = stretched;
    }
    // The last step writes straight into the window's own buffer.
    const int source_rate = decoder.sample_rate();
    if (source_rate != settings.sample_rate) {
      const double seconds = static_cast<double>(samples.size()) / source_rate;
      const auto num = static_cast<std::size_t>(round_half_even(seconds * settings.sample_rate));
      resampler.resample(samples, num, window.samples);
    } else {
      window.samples.assign(samples.begin(), samples.end());
    }
    window.samples.resize(window_samples, 0.0f);  // pads a short last window
    if (filter) filter_from_rest(*filter, window.samples, filter_state);
  }
};

WindowReader::WindowReader(const std::filesystem::path& path, const WindowSettings& settings)
    : state_(std::make_unique<State>(path, settings)) {}

WindowReader::~WindowReader() = default;
WindowReader::WindowReader(WindowReader&&) noexcept = default;
WindowReader& WindowReader::operator=(WindowReader&&) noexcept = default;

bool WindowReader::next(Window& into) {
  if (state_->next_index >= state_->schedule.size()) return false;
  state_->fill(state_->next_index, into);
  ++state_->next_index;
  return true;
}

std::optional<Window> WindowReader::next() {
  Window window{};
  if (!next(window)) return std::nullopt;
  return window;
}

std::size_t WindowReader::window_count() const { return state_->schedule.size(); }

double WindowReader::duration() const {
  return static_cast<double>(state_->decoder.frames()) / state_->decoder.sample_rate();
}

int WindowReader::source_sample_rate() const { return state_->decoder.sample_rate(); }
int WindowReader::source_channels() const { return state_->decoder.channels(); }

}  // namespace korvel::audio
