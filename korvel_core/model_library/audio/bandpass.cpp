// Hand-written: no packaged library designs Butterworth filters by the same
// steps as scipy, and the windows must match the Python library's closely.
#include "model_library/audio/bandpass.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

namespace korvel::audio {

namespace {

using Complex = std::complex<double>;

// The band-pass design turns each prototype pole into two, so it ends up with ten poles and eleven
// coefficients per side; the low-pass and high-pass keep five and six.
constexpr int ORDER = 5;

// Poles of the analog Butterworth prototype with cutoff 1 rad/s.
std::vector<Complex> prototype_poles(int order) {
  std::vector<Complex> poles;
  // Steps of two place the poles evenly and symmetrically about the real axis: for order 5, m is
  // -4, -2, 0, 2, 4 and the middle pole is -1. The angle stays within a quarter turn, so the minus
  // sign puts each pole in the left half-plane, which makes the filter stable.
  for (int m = -order + 1; m < order; m += 2) {
    const double angle = std::numbers::pi * m / (2.0 * order);
    poles.push_back(-std::exp(Complex(0.0, angle)));
  }
  return poles;
}

// Digital frequency (fraction of Nyquist) to the analog frequency that the
// bilinear transform at fs = 2 maps onto it.
double prewarp(double fraction) { return 4.0 * std::tan(std::numbers::pi * fraction / 2.0); }

// Coefficients of the monic polynomial with these roots, highest power first.
std::vector<Complex> expand(const std::vector<Complex>& roots) {
  std::vector<Complex> coeffs{Complex(1.0)};
  for (const Complex& root : roots) {
    std::vector<Complex> next(coeffs.size() + 1, Complex{});
    // Multiplies the polynomial by (x - root): roots 2 and 3 take {1} to {1, -2} and then to {1,
    // -5, 6}.
    for (std::size_t j = 0; j < next.size(); ++j) {
      if (j < coeffs.size()) next[j] += coeffs[j];
      if (j > 0) next[j] += -root * coeffs[j - 1];
    }
    coeffs = std::move(next);
  }
  return coeffs;
}

// An empty list gives 1, which the low-pass relies on, having no analog zeros.
Complex product(const std::vector<Complex>& values, double offset, double sign) {
  Complex result(1.0);
  for (const Complex& v : values) result *= offset + sign * v;
  return result;
}

// Bilinear transform at fs = 2 of an analog zeros/poles/gain filter, then
// expansion to a transfer function.
TransferFunction to_digital(std::vector<Complex> zeros, std::vector<Complex> poles, double gain) {
  constexpr double fs2 = 4.0;
  const std::size_t degree = poles.size() - zeros.size();
  // Needs the analog zeros and poles, so it must come before the loops below overwrite them.
  const double digital_gain = gain * std::real(product(zeros, fs2, -1.0) / product(poles, fs2, -1.0));
  for (Complex& z : zeros) z = (fs2 + z) / (fs2 - z);
  for (Complex& p : poles) p = (fs2 + p) / (fs2 - p);
  // Analog zeros at infinity land on z = -1, the Nyquist frequency. Adding them makes b as long as
  // a, which filter_from_rest relies on.
  zeros.insert(zeros.end(), degree, Complex(-1.0));

  TransferFunction tf;
  // Complex roots come in conjugate pairs, so the imaginary parts dropped here are only rounding
  // error.
  for (const Complex& c : expand(zeros)) tf.b.push_back(digital_gain * c.real());
  for (const Complex& c : expand(poles)) tf.a.push_back(c.real());
  return tf;
}

}  // namespace

TransferFunction butterworth_lowpass(int order, double cutoff_hz, double nyquist_hz) {
  const double wo = prewarp(cutoff_hz / nyquist_hz);
  std::vector<Complex> poles = prototype_poles(order);
  for (Complex& p : poles) p *= wo;
  // This gain cancels the scaling of the poles, leaving a gain of 1 at zero frequency.
  return to_digital({}, std::move(poles), std::pow(wo, order));
}

TransferFunction butterworth_highpass(int order, double cutoff_hz, double nyquist_hz) {
  const double wo = prewarp(cutoff_hz / nyquist_hz);
  std::vector<Complex> poles = prototype_poles(order);
  // Taken from the prototype poles, before the next loop replaces them.
  Complex minus_product(1.0);
  for (const Complex& p : poles) minus_product *= -p;
  for (Complex& p : poles) p = wo / p;
  const double gain = std::real(Complex(1.0) / minus_product);
  return to_digital(std::vector<Complex>(static_cast<std::size_t>(order), Complex{}), std::move(poles), gain);
}

TransferFunction butterworth_bandpass(int order, double low_hz, double high_hz, double nyquist_hz) {
  const double low = prewarp(low_hz / nyquist_hz);
  const double high = prewarp(high_hz / nyquist_hz);
  const double bw = high - low;
  const double wo = std::sqrt(low * high);
  const std::vector<Complex> prototype = prototype_poles(order);
  std::vector<Complex> plus, minus;
  for (const Complex& p : prototype) {
    // Each prototype pole p becomes the two roots of s^2 - p*bw*s + wo^2.
    const Complex shifted = p * bw / 2.0;
    const Complex root = std::sqrt(shifted * shifted - wo * wo);
    plus.push_back(shifted + root);
    minus.push_back(shifted - root);
  }
  plus.insert(plus.end(), minus.begin(), minus.end());
  return to_digital(std::vector<Complex>(static_cast<std::size_t>(order), Complex{}), std::move(plus),
                    std::pow(bw, order));
}

std::optional<TransferFunction> design_bandpass(double fmin, double fmax, double full_fmin, double full_fmax,
                                                int sample_rate) {
  // The Python library's Nyquist is the integer half of the rate.
  const double nyquist = static_cast<double>(sample_rate / 2);
  // Written as a negated conjunction so that a NaN limit, which fails every comparison, throws
  // too.
  if (!(full_fmin >= 0 && full_fmin <= fmin && fmin < fmax && fmax <= full_fmax && full_fmax <= nyquist))
    throw std::invalid_argument("band-pass needs " + std::to_string(full_fmin) +
                                " <= fmin < fmax <= " + std::to_string(full_fmax));
  // Strict comparisons keep each cutoff passed on above zero and below Nyquist, where the tangent
  // in prewarp would blow up.
  const bool raise_low = fmin > full_fmin;
  const bool lower_high = fmax < full_fmax;
  if (raise_low && lower_high) return butterworth_bandpass(ORDER, fmin, fmax, nyquist);
  if (raise_low) return butterworth_highpass(ORDER, fmin, nyquist);
  if (lower_high) return butterworth_lowpass(ORDER, fmax, nyquist);
  return std::nullopt;
}

void filter_from_rest(const TransferFunction& filter, std::span<float> samples, std::vector<double>& state) {
  const std::size_t order = filter.a.size() - 1;
  const std::vector<double>& b = filter.b;
  const std::vector<double>& a = filter.a;
  state.assign(order, 0.0);
  for (float& sample : samples) {
    const double x = sample;
    const double y = b[0] * x + state[0];
    // Ascending order matters: state[k + 1] must still hold the previous sample's value. With b =
    // {0.5, 0.5} and a = {1, 0}, inputs 1, 1 give 0.5, 1.
    for (std::size_t k = 0; k + 1 < order; ++k) state[k] = state[k + 1] + b[k + 1] * x - a[k + 1] * y;
    state[order - 1] = b[order] * x - a[order] * y;
    // Only the stored sample is rounded; the feedback above uses y in double.
    sample = static_cast<float>(y);
  }
}

}  // namespace korvel::audio
