#include "audio/spectral_resampler.hpp"

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "fftw_planner.hpp"

namespace korvel::audio {

namespace {

constexpr std::size_t kCachedPlans = 4;

}  // namespace

struct SpectralResampler::Transform {
  std::size_t n;
  bool forward;
  float* real = nullptr;
  fftwf_complex* spectrum = nullptr;
  fftwf_plan plan = nullptr;

  Transform(std::size_t length, bool is_forward) : n(length), forward(is_forward) {
    std::lock_guard lock(common::fftw_planner_mutex());
    real = fftwf_alloc_real(n);
    spectrum = fftwf_alloc_complex(n / 2 + 1);
    if (real && spectrum) {
      const int size = static_cast<int>(n);
      plan = forward ? fftwf_plan_dft_r2c_1d(size, real, spectrum, FFTW_ESTIMATE)
                     : fftwf_plan_dft_c2r_1d(size, spectrum, real, FFTW_ESTIMATE);
    }
    if (!plan) {
      release();
      throw std::bad_alloc();
    }
  }
  ~Transform() {
    std::lock_guard lock(common::fftw_planner_mutex());
    release();
  }
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

 private:
  void release() {
    if (plan) fftwf_destroy_plan(plan);
    fftwf_free(real);
    fftwf_free(spectrum);
    plan = nullptr;
    real = nullptr;
    spectrum = nullptr;
  }
};

SpectralResampler::SpectralResampler() = default;
SpectralResampler::~SpectralResampler() = default;
SpectralResampler::SpectralResampler(SpectralResampler&&) noexcept = default;
SpectralResampler& SpectralResampler::operator=(SpectralResampler&&) noexcept = default;

SpectralResampler::Transform& SpectralResampler::transform(std::size_t n, bool forward) {
  auto found =
      std::find_if(cache_.begin(), cache_.end(), [&](const auto& t) { return t->n == n && t->forward == forward; });
  if (found != cache_.end()) {
    // Most recently used last, so the oldest is evicted first.
    std::rotate(found, found + 1, cache_.end());
    return *cache_.back();
  }
  if (cache_.size() >= kCachedPlans) cache_.erase(cache_.begin());
  cache_.push_back(std::make_unique<Transform>(n, forward));
  return *cache_.back();
}

void SpectralResampler::resample(std::span<const float> in, std::size_t num, std::vector<float>& out) {
  const std::size_t n_in = in.size();
  if (num == 0 || n_in == 0 || num == n_in) {
    out.assign(in.begin(), in.end());
    out.resize(num, 0.0f);
    return;
  }
  out.resize(num);  // every sample is written below

  // Single precision, as the Python library's FFT runs for float input: the
  // two differ at float rounding level, and it halves the cost of the
  // largest step per window.
  Transform& fwd = transform(n_in, true);
  std::copy(in.begin(), in.end(), fwd.real);
  fftwf_execute(fwd.plan);

  Transform& inv = transform(num, false);
  auto* from = reinterpret_cast<std::complex<float>*>(fwd.spectrum);
  auto* to = reinterpret_cast<std::complex<float>*>(inv.spectrum);
  const std::size_t bins_out = num / 2 + 1;
  const std::size_t m = std::min(num, n_in);
  const std::size_t kept = m / 2 + 1;
  std::copy(from, from + kept, to);
  std::fill(to + kept, to + bins_out, std::complex<float>{});
  // With an even shorter length the bin at m/2 stands for a pair of bins of
  // the longer spectrum: fold the pair into one when shrinking, split it when
  // growing.
  if (m % 2 == 0) to[m / 2] *= num < n_in ? 2.0f : 0.5f;
  // A real inverse transform has real bins at 0 and (for even lengths) at
  // the end; drop imaginary parts there as a real-input inverse FFT does.
  to[0].imag(0.0f);
  if (num % 2 == 0) to[num / 2].imag(0.0f);
  fftwf_execute(inv.plan);

  const auto scale = static_cast<float>(1.0 / static_cast<double>(n_in));
  for (std::size_t i = 0; i < num; ++i) out[i] = inv.real[i] * scale;
}

}  // namespace korvel::audio
