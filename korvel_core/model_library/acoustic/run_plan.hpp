// How many threads and buffers one acoustic run gets.
#pragma once

#include <cstddef>

#include "model_library.hpp"
#include "model_library/acoustic/rules.hpp"

namespace korvel::model::acoustic {

// The threads and buffers of one run. Each worker runs the session on its own
// thread with no pool of the session's own, one batch at a time: a window's
// scores then come from the same arithmetic whatever the number of workers,
// cores or other recordings. Settings may ask for more than the machine can
// use at once (a billion workers, a batch of the whole job); a run gets what
// can work at once and fits its memory budget, which changes how fast it goes
// and how much memory it takes, never its results.
struct RunPlan {
  int workers = 1;                 // threads scoring batches, sharing the session
  int readers = 1;                 // threads decoding, one recording each at a time
  std::size_t batch_windows = 1;   // windows per batch
  std::size_t queued_batches = 1;  // batches decoded and waiting for a worker
};

inline constexpr std::size_t WINDOW_BYTES = WINDOW_SAMPLES * sizeof(float);
// Decoded windows that may wait for the workers however small the batches:
// enough to bridge a reader's late wake-up on a busy machine (tens of
// milliseconds), so that the workers don't starve meanwhile.
inline constexpr std::size_t MIN_QUEUED_WINDOWS = 16;

// Bytes the batch buffers of a run may hold at once on this machine: a share
// of its memory, so that the model's own working memory for those batches
// still fits beside them.
std::size_t batch_memory_budget();

// One worker per core the process may use (`cores`), whatever n_workers says:
// n_workers bounds nothing that changes results or speed. Readers: no more
// than recordings or cores. The batch is the setting's, cut down only when a
// single batch of it would take more than a quarter of `budget` (so the batch,
// and with it the bytes, may depend on the machine's memory only there).
// Every batch buffer that can exist at once (one filling per reader, the
// queue, one per worker) fits `budget`: fewer workers and readers run when
// they would not fit, unless even one of each doesn't.
RunPlan plan_run(const AcousticSettings& settings, std::size_t n_recordings, int cores, std::size_t budget);

}  // namespace korvel::model::acoustic
