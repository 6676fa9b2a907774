// How the acoustic model's ONNX Runtime session is made, and what the model
// takes and gives: its input and the output that holds the scores.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "model_cache.hpp"
#include "runtime.hpp"

namespace korvel::model::acoustic {

// How a session is made; a job whose setting differs gets a fresh session.
struct SessionSetting {
  int threads = 1;
  // Pre-packed weights make a session slower to create and larger, and pay
  // off only on batches of several windows: one window at a time runs faster
  // on the weights as they are.
  bool prepack = false;
  bool operator==(const SessionSetting&) const = default;
};

SessionSetting session_setting(int threads, std::size_t batch_windows);

// birdnet 1.3's split of the cores: each of n workers gets cores / n
// threads, so one worker alone uses every core and several don't compete.
int threads_per_worker(int n_workers);

// Opens `model`, through its optimised copy under `cache` unless `cache` is
// empty. `checked_entry`: a copy this process has checked already, which a
// session for another setting maps without reading it all again.
OpenedModel open_session(const std::filesystem::path& model, const std::filesystem::path& cache,
                         const SessionSetting& setting, const std::filesystem::path& checked_entry = {});

// Where the windows go in and the scores come out.
struct ModelPorts {
  std::string input_name;
  std::string scores_name;  // the output with one score per label
};

// Checks the first input (float32 [batch, 96000], as birdnet 1.3 takes it)
// and finds the scores among the outputs; throws Error naming `where` and,
// when no output fits, what was found and `labels_file`.
ModelPorts find_ports(const runtime::Session& session, std::size_t n_labels, const std::filesystem::path& labels_file,
                      const std::string& where);

}  // namespace korvel::model::acoustic
