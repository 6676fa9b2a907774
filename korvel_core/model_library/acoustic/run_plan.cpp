#include "model_library/acoustic/run_plan.hpp"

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
  const std::size_t budget_windows = std::max<std::size_t>(1, budget / WINDOW_BYTES);
  plan.batch_windows = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, s.batch_size)), 1,
                                               std::max<std::size_t>(1, budget_windows / 4));
  const std::size_t batches = std::max<std::size_t>(1, budget_windows / plan.batch_windows);
  // Batches in flight: one filling per reader, one scored per worker, and
  // one per worker queued (more when batches are small, so that at least
  // MIN_QUEUED_WINDOWS wait).
  std::size_t workers = static_cast<std::size_t>(cores);
  std::size_t readers = std::clamp<std::size_t>(n_recordings, 1, static_cast<std::size_t>(cores));
  const std::size_t least_queued = (MIN_QUEUED_WINDOWS + plan.batch_windows - 1) / plan.batch_windows;
  auto queued = [&] { return std::max(workers, least_queued); };
  while ((workers > 1 || readers > 1) && readers + workers + queued() > batches) {
    // Workers go last: one reader keeps about two of them fed.
    if (readers > 1 && 2 * readers > workers) {
      --readers;
    } else if (workers > 1) {
      --workers;
    } else {
      --readers;
    }
  }
  plan.workers = static_cast<int>(workers);
  plan.readers = static_cast<int>(readers);
  plan.queued_batches =
      std::max<std::size_t>(1, std::min(queued(), batches > readers + workers ? batches - readers - workers : 1));
  return plan;
}

}  // namespace korvel::model::acoustic
