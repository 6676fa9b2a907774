// pocketfft's plans of real single-precision transforms, kept by length: the
// one plan cache of the audio layer's resampler and of the STFT kernel.
//
//   RealPlans plans(4);              // the 4 lengths used last; unbounded without
//   const auto plan = plans.get(640);
//   plan->exec(frame, 1.0f, true);   // forward, in place
//
// Safe to use from several threads at once. A plan is shared: it stays valid
// while a caller holds it, whatever the cache forgets meanwhile, and executing
// it only reads it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "pocketfft_hdronly.h"

namespace korvel::fft {

using RealPlan = pocketfft::detail::pocketfft_r<float>;

class RealPlans {
 public:
  explicit RealPlans(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}

  std::shared_ptr<const RealPlan> get(std::size_t length) {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(plans_.begin(), plans_.end(), [&](const auto& p) { return p->length() == length; });
    if (found != plans_.end()) {
      // Most recently used last, so the oldest is forgotten first.
      std::rotate(found, found + 1, plans_.end());
      return plans_.back();
    }
    if (plans_.size() >= capacity_) plans_.erase(plans_.begin());
    plans_.push_back(std::make_shared<const RealPlan>(length));
    return plans_.back();
  }

 private:
  std::mutex mutex_;
  const std::size_t capacity_;
  std::vector<std::shared_ptr<const RealPlan>> plans_;
};

}  // namespace korvel::fft
