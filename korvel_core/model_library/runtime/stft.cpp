#include "stft.hpp"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "fftw_planner.hpp"

namespace korvel::runtime::stft {
namespace {

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using RealBuffer = std::unique_ptr<float[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

RealBuffer real_buffer(std::int64_t n) {
  RealBuffer b(fftwf_alloc_real(static_cast<std::size_t>(n)));
  if (!b) throw std::bad_alloc();
  return b;
}

ComplexBuffer complex_buffer(std::int64_t n) {
  ComplexBuffer b(fftwf_alloc_complex(static_cast<std::size_t>(n)));
  if (!b) throw std::bad_alloc();
  return b;
}

// Plans live for the process: they are few (one per frame length a model
// uses) and executing a plan from many threads needs it to stay put. They are
// handed back at exit, when no kernel runs any more, so leak checkers see none.
class PlanCache {
 public:
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  static PlanCache& instance() {
    // The lock is made first so that it outlives the cache.
    std::mutex& planner = common::fftw_planner_mutex();
    static PlanCache cache(planner);
    return cache;
  }

  ~PlanCache() {
    std::lock_guard lock(planner_);
    for (const auto& [length, plan] : plans_) fftwf_destroy_plan(plan);
  }

  fftwf_plan plan_for(std::int64_t n) {
    std::lock_guard lock(planner_);
    if (const auto it = plans_.find(n); it != plans_.end()) return it->second;
    // Planned on buffers of FFTW's own alignment; compute() executes on buffers
    // from the same allocator, as new-array execution requires. FFTW_ESTIMATE
    // keeps results the same from run to run, which measured plans don't.
    auto in = real_buffer(n);
    auto out = complex_buffer(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.get(), out.get(), FFTW_ESTIMATE);
    if (!plan) throw std::bad_alloc();
    plans_.emplace(n, plan);
    return plan;
  }

 private:
  explicit PlanCache(std::mutex& planner) : planner_(planner) {}

  std::mutex& planner_;
  std::map<std::int64_t, fftwf_plan> plans_;
};

fftwf_plan plan_for(std::int64_t n) { return PlanCache::instance().plan_for(n); }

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
  const fftwf_plan plan = plan_for(n);
  auto frame = real_buffer(n);
  auto spectrum = complex_buffer(half);
  for (std::int64_t b = first; b < last; ++b) {
    for (std::int64_t f = 0; f < g.frames; ++f) {
      const float* x = signal + b * g.length + f * g.frame_step;
      if (window.empty()) {
        std::memcpy(frame.get(), x, static_cast<std::size_t>(n) * sizeof(float));
      } else {
        for (std::int64_t i = 0; i < n; ++i) frame[i] = x[i] * window[static_cast<std::size_t>(i)];
      }
      fftwf_execute_dft_r2c(plan, frame.get(), spectrum.get());
      float* o = out + (b * g.frames + f) * g.bins * 2;
      std::memcpy(o, spectrum.get(), static_cast<std::size_t>(half) * sizeof(fftwf_complex));
      // The two-sided rest of a real signal's spectrum mirrors the first half.
      for (std::int64_t k = half; k < g.bins; ++k) {
        o[2 * k] = spectrum[n - k][0];
        o[2 * k + 1] = -spectrum[n - k][1];
      }
    }
  }
}

}  // namespace korvel::runtime::stft
