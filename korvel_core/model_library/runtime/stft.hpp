// The short-time Fourier transform of the ONNX operator STFT for real float
// signals, on pocketfft. Knows nothing of ONNX Runtime: stft_op.cpp binds it.
//
//   auto g = stft::geometry({16, 96000, 1}, 320, 640, std::nullopt, true);
//   std::vector<float> out(g.output_size());
//   stft::compute(g, signal, window, 0, g.batch, out.data());  // out: [16, frames, 321, 2]
//
// `compute` is safe to call from several threads at once: a plan is made once
// per frame length, under a lock, and then only executed.
//
// Anything that changes the kernel's results, even in the last bit (another
// FFT, another order of operations), must also change the kernel's version,
// which caches of its results are keyed on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace korvel::runtime::stft {

// Raise with any change to what `compute` writes: optimised copies of models
// saved with an older kernel are then made anew.
inline constexpr int KERNEL_VERSION = 1;

// A call the operator's definition rules out (bad shapes or lengths).
class InvalidCall : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Geometry {
  std::int64_t batch = 0;
  std::int64_t length = 0;        // samples per signal
  std::int64_t components = 1;    // 1: real, 2: complex
  std::int64_t frame_length = 0;  // DFT size
  std::int64_t frame_step = 0;
  std::int64_t frames = 0;
  std::int64_t bins = 0;  // frame_length / 2 + 1 when one-sided, else frame_length
  bool onesided = true;

  std::size_t output_size() const { return static_cast<std::size_t>(batch * frames * bins * 2); }
};

// Checks one call against the operator's definition and derives its output.
// `signal_shape` is [batch, length, 1 or 2] or [batch, length] (real);
// `window_length` is the length of the window input, if given. Without window
// and frame_length the whole signal is one frame. Throws InvalidCall.
Geometry geometry(std::span<const std::int64_t> signal_shape, std::int64_t frame_step,
                  std::optional<std::int64_t> window_length, std::optional<std::int64_t> frame_length, bool onesided);

// Writes signals [first, last) of `signal` (real, batch-major, g.length
// samples each) into `out` ([batch, frames, bins, 2], the whole tensor).
// `window` holds g.frame_length values, or is empty for a rectangular one.
void compute(const Geometry& g, const float* signal, std::span<const float> window, std::int64_t first,
             std::int64_t last, float* out);

// Makes the plan for frames of `n` samples now rather than on first use.
void prepare(std::int64_t n);

}  // namespace korvel::runtime::stft
