#include "stft.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pocketfft_hdronly.h"

namespace korvel::runtime::stft {
namespace {

// pocketfft's plan of a real transform: its factors and twiddles. Executing
// a plan only reads it, so one plan serves every thread.
using Plan = pocketfft::detail::pocketfft_r<float>;

// Plans live for the process: they are few (one per frame length a model
// uses), and a kernel running on another thread may be executing one.
class PlanCache {
 public:
  static PlanCache& instance() {
    static PlanCache cache;
    return cache;
  }

  const Plan& plan_for(std::int64_t n) {
    std::lock_guard lock(mutex_);
    auto& plan = plans_[n];
    if (!plan) plan = std::make_unique<Plan>(static_cast<std::size_t>(n));
    return *plan;
  }

 private:
  PlanCache() = default;

  std::mutex mutex_;
  std::map<std::int64_t, std::unique_ptr<Plan>> plans_;
};

const Plan& plan_for(std::int64_t n) { return PlanCache::instance().plan_for(n); }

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
  const std::int64_t n = g.frame_length;
  const std::int64_t half = n / 2 + 1;
  const Plan& plan = plan_for(n);
  for (std::int64_t b = first; b < last; ++b) {
    for (std::int64_t f = 0; f < g.frames; ++f) {
      const float* x = signal + b * g.length + f * g.frame_step;
      float* o = out + (b * g.frames + f) * g.bins * 2;
      // pocketfft transforms in place into r0, r1, i1, r2, i2, ...: with the
      // frame one value into its output, that is already the output's layout
      // (re, im per bin), but for bin 0's real part, one place early, and the
      // zero imaginary parts of bin 0 and of an even length's last bin.
      float* frame = o + 1;
      if (window.empty()) {
        std::memcpy(frame, x, static_cast<std::size_t>(n) * sizeof(float));
      } else {
        for (std::int64_t i = 0; i < n; ++i) frame[i] = x[i] * window[static_cast<std::size_t>(i)];
      }
      plan.exec(frame, 1.0f, true);
      o[0] = o[1];
      o[1] = 0.0f;
      if (n % 2 == 0) o[2 * half - 1] = 0.0f;
      // The two-sided rest of a real signal's spectrum mirrors the first half.
      for (std::int64_t k = half; k < g.bins; ++k) {
        o[2 * k] = o[2 * (n - k)];
        o[2 * k + 1] = -o[2 * (n - k) + 1];
      }
    }
  }
}

}  // namespace korvel::runtime::stft
