#include "model_library/runtime/stft.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model_library/fft/fft_plans.hpp"

namespace korvel::runtime::stft {
namespace {

// A plan executes on SIMD vectors too, one frame per lane: several frames
// are transformed for the price of about one.
#ifndef POCKETFFT_NO_VECTORS
using Lanes = pocketfft::detail::vtype_t<float>;
constexpr std::size_t LANES = pocketfft::detail::VLEN<float>::val;
void set_lane(Lanes& v, std::size_t j, float value) { v[j] = value; }
float lane(const Lanes& v, std::size_t j) { return v[j]; }
#else
using Lanes = float;
constexpr std::size_t LANES = 1;
void set_lane(Lanes& v, std::size_t, float value) { v = value; }
float lane(const Lanes& v, std::size_t) { return v; }
#endif

// Plans live for the process: they are few, one per frame length a model
// uses, and one plan serves every thread.
std::shared_ptr<const fft::RealPlan> plan_for(std::int64_t n) {
  static fft::RealPlans plans;
  return plans.get(static_cast<std::size_t>(n));
}

std::string text(std::int64_t v) { return std::to_string(v); }

}  // namespace

Geometry geometry(std::span<const std::int64_t> signal_shape, std::int64_t frame_step,
                  std::optional<std::int64_t> window_length, std::optional<std::int64_t> frame_length, bool onesided) {
  if (signal_shape.size() != 2 && signal_shape.size() != 3) {
    throw InvalidCall("signal must be [batch, length, 1 or 2], found rank " + text(signal_shape.size()));
  }
  Geometry g;
  g.batch = signal_shape[0];
  g.length = signal_shape[1];
  g.components = signal_shape.size() == 3 ? signal_shape[2] : 1;
  if (g.components != 1 && g.components != 2) {
    throw InvalidCall("signal's last dimension must be 1 (real) or 2 (complex), found " + text(g.components));
  }
  if (frame_step < 1) throw InvalidCall("frame_step must be at least 1, found " + text(frame_step));
  if (window_length && frame_length && *window_length != *frame_length) {
    throw InvalidCall("window of " + text(*window_length) + " values for frame_length " + text(*frame_length));
  }
  g.frame_length = frame_length ? *frame_length : window_length ? *window_length : g.length;
  if (g.frame_length < 1) throw InvalidCall("frame_length must be at least 1, found " + text(g.frame_length));
  if (g.frame_length > g.length) {
    throw InvalidCall("frame_length " + text(g.frame_length) + " exceeds the signal's " + text(g.length) + " samples");
  }
  g.frame_step = frame_step;
  g.frames = (g.length - g.frame_length) / frame_step + 1;
  g.onesided = onesided;
  g.bins = onesided ? g.frame_length / 2 + 1 : g.frame_length;
  return g;
}

void prepare(std::int64_t n) { plan_for(n); }

void compute(const Geometry& g, const float* signal, std::span<const float> window, std::int64_t first,
             std::int64_t last, float* out) {
  const auto n = static_cast<std::size_t>(g.frame_length);
  const std::size_t half = n / 2 + 1;
  const auto bins = static_cast<std::size_t>(g.bins);
  const auto plan = plan_for(g.frame_length);
  std::vector<Lanes> frames(n);
  const std::int64_t total = (last - first) * g.frames;
  for (std::int64_t next = 0; next < total;) {
    const auto used = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(LANES), total - next));
    const float* x[LANES] = {};
    float* o[LANES] = {};
    for (std::size_t j = 0; j < used; ++j, ++next) {
      const std::int64_t b = first + next / g.frames;
      const std::int64_t f = next % g.frames;
      x[j] = signal + b * g.length + f * g.frame_step;
      o[j] = out + (b * g.frames + f) * g.bins * 2;
    }
    for (std::size_t i = 0; i < n; ++i) {
      Lanes v{};
      for (std::size_t j = 0; j < used; ++j) set_lane(v, j, window.empty() ? x[j][i] : x[j][i] * window[i]);
      frames[i] = v;
    }
    // In place, into r0, r1, i1, r2, i2, ...: shifted one value on, that is
    // the output's layout (re, im per bin), with zero imaginary parts for bin
    // 0 and an even length's last bin.
    plan->exec(frames.data(), 1.0f, true);
    for (std::size_t j = 0; j < used; ++j) {
      float* y = o[j];
      y[0] = lane(frames[0], j);
      y[1] = 0.0f;
      for (std::size_t i = 1; i < n; ++i) y[i + 1] = lane(frames[i], j);
      if (n % 2 == 0) y[2 * half - 1] = 0.0f;
      // The two-sided rest of a real signal's spectrum mirrors the first half.
      for (std::size_t k = half; k < bins; ++k) {
        y[2 * k] = y[2 * (n - k)];
        y[2 * k + 1] = -y[2 * (n - k) + 1];
      }
    }
  }
}

}  // namespace korvel::runtime::stft
