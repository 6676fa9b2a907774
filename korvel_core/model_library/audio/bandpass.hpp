// The band-pass step: a 5th-order digital Butterworth filter in transfer
// function form, run causally over each window from rest, as the Python
// library does (scipy.signal.butter then lfilter, in double precision).
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace korvel::audio {

struct TransferFunction {
  std::vector<double> b, a;  // a[0] == 1
};

// The filter for keeping [fmin, fmax] of a signal that already spans
// [full_fmin, full_fmax]: high-pass when only fmin is raised, low-pass when
// only fmax is lowered, band-pass when both, none when neither. Throws
// std::invalid_argument unless full_fmin <= fmin < fmax <= full_fmax <= rate/2.
std::optional<TransferFunction> design_bandpass(double fmin, double fmax, double full_fmin, double full_fmax,
                                                int sample_rate);

// Butterworth design by bilinear transform of the analog prototype, with the
// same pre-warping and pole/zero expansion as scipy.signal.butter. Cutoffs
// are fractions of `nyquist_hz`.
TransferFunction butterworth_lowpass(int order, double cutoff_hz, double nyquist_hz);
TransferFunction butterworth_highpass(int order, double cutoff_hz, double nyquist_hz);
TransferFunction butterworth_bandpass(int order, double low_hz, double high_hz, double nyquist_hz);

// Filters in place in direct form II transposed, starting from rest, and
// rounds each output to float.
void filter_from_rest(const TransferFunction& filter, std::span<float> samples, std::vector<double>& state);

}  // namespace korvel::audio
