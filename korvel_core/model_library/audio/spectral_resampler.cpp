#include "model_library/audio/spectral_resampler.hpp"

#include <algorithm>
#include <complex>

#include "model_library/fft/fft_plans.hpp"

namespace korvel::audio {

namespace {

constexpr std::size_t CACHED_PLANS = 4;

}  // namespace

SpectralResampler::SpectralResampler() = default;
SpectralResampler::~SpectralResampler() = default;
SpectralResampler::SpectralResampler(SpectralResampler&&) noexcept = default;
SpectralResampler& SpectralResampler::operator=(SpectralResampler&&) noexcept = default;

void SpectralResampler::resample(std::span<const float> in, std::size_t num, std::vector<float>& out) {
  const std::size_t n_in = in.size();
  if (num == 0 || n_in == 0 || num == n_in) {
    out.assign(in.begin(), in.end());
    out.resize(num, 0.0f);
    return;
  }

  // The steps and their order are scipy.signal.resample's for float input,
  // on the same single-precision transforms as scipy.fft, so that each
  // sample comes out as the Python library's does.
  // Spectrum of the input, packed in place: r0, r1, i1, r2, i2, ...
  packed_.assign(in.begin(), in.end());
  // Made on first use, so a moved-from resampler works too.
  if (!plans_) plans_ = std::make_unique<fft::RealPlans>(CACHED_PLANS);
  plans_->get(n_in)->exec(packed_.data(), 1.0f, true);

  // Its first m/2 + 1 bins, m the shorter length.
  const std::size_t m = std::min(num, n_in);
  const std::size_t kept = m / 2 + 1;
  spectrum_.assign(kept, {});
  spectrum_[0] = {packed_[0], 0.0f};
  for (std::size_t k = 1; k < kept; ++k) {
    spectrum_[k] = {packed_[2 * k - 1], 2 * k < n_in ? packed_[2 * k] : 0.0f};
  }
  // With an even shorter length the bin at m/2 stands for a pair of bins of
  // the longer spectrum: fold the pair into one when shrinking, split it when
  // growing.
  if (m % 2 == 0) spectrum_[m / 2] *= num < n_in ? 2.0f : 0.5f;
  // Divided by n_in / num the way numpy divides a complex64 array by a
  // scalar: times the single-precision reciprocal of its single-precision value.
  const float ratio = static_cast<float>(static_cast<double>(n_in) / static_cast<double>(num));
  const float reciprocal = 1.0f / ratio;
  for (auto& bin : spectrum_) bin = {bin.real() * reciprocal, bin.imag() * reciprocal};

  // Inverse transform of those bins, zero-extended to num / 2 + 1, packed
  // as above; the imaginary parts of bin 0 and of an even length's last bin
  // have no place in it, as a real-output inverse FFT drops them.
  out.assign(num, 0.0f);
  out[0] = spectrum_[0].real();
  for (std::size_t k = 1; k < kept && 2 * k - 1 < num; ++k) {
    out[2 * k - 1] = spectrum_[k].real();
    if (2 * k < num) out[2 * k] = spectrum_[k].imag();
  }
  const auto scale = static_cast<float>(1.0L / static_cast<long double>(num));
  plans_->get(num)->exec(out.data(), scale, false);
}

}  // namespace korvel::audio
