#include "run_plan.hpp"

#include <unistd.h>
#include <algorithm>

namespace korvel::model::acoustic {

std::size_t batch_memory_budget() {
  constexpr std::size_t least = std::size_t{64} << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return least;
  return std::max(least, static_cast<std::size_t>(pages) / 16 * static_cast<std::size_t>(page_size));
}

RunPlan plan_run(const AcousticSettings& s, std::size_t n_recordings, int cores, std::size_t budget) {
  cores = std::max(1, cores);
  RunPlan plan;
  plan.workers = std::clamp(s.n_workers, 1, cores);
  plan.readers = static_cast<int>(std::clamp<std::size_t>(n_recordings, 1, static_cast<std::size_t>(cores)));
  const auto workers = static_cast<std::size_t>(plan.workers);
  // Batches in flight: one filling per reader, one scored per worker, and at
  // most two per worker queued (fewer windows than kMinQueuedWindows only
  // when batches are small).
  const std::size_t shares = static_cast<std::size_t>(plan.readers) + 3 * workers;
  const std::size_t budget_windows = budget / kWindowBytes;
  const std::size_t fit =
      budget_windows > kMinQueuedWindows + shares ? (budget_windows - kMinQueuedWindows) / shares : 1;
  plan.batch_windows = std::min(static_cast<std::size_t>(std::max(1, s.batch_size)), fit);
  plan.queued_batches = std::max(2 * workers, (kMinQueuedWindows + plan.batch_windows - 1) / plan.batch_windows);
  return plan;
}

}  // namespace korvel::model::acoustic
