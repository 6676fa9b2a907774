// Fourier-domain resampling of one block: the block's spectrum is cut or
// zero-extended to the new length, the way the Python library resamples each
// window (scipy.signal.resample), so windows match it sample for sample.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace korvel::fft {
class RealPlans;
}

namespace korvel::audio {

class SpectralResampler {
 public:
  SpectralResampler();
  ~SpectralResampler();
  SpectralResampler(SpectralResampler&&) noexcept;
  SpectralResampler& operator=(SpectralResampler&&) noexcept;

  // Writes `num` samples to `out` (resized). `in` may be empty only when
  // `num` is 0.
  void resample(std::span<const float> in, std::size_t num, std::vector<float>& out);

 private:
  // A few plans are kept: a recording uses one or two lengths for its full
  // windows and one more for its last window.
  std::unique_ptr<fft::RealPlans> plans_;
  // Working buffers, kept between calls.
  std::vector<float> packed_;
  std::vector<std::complex<float>> spectrum_;
};

}  // namespace korvel::audio
