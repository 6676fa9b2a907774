// FFTW's planner (making and destroying plans) is process-wide state that is
// not thread-safe; executing a finished plan is. The audio layer's resampler
// and the runtime's STFT kernel both plan, on different threads, so every
// planner call in the process goes under this one lock.
#pragma once

#include <mutex>

namespace korvel::common {

inline std::mutex& fftw_planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace korvel::common
