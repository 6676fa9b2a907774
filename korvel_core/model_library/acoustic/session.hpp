// How the acoustic model's ONNX Runtime session is made, and what the model
// takes and gives: its input and the output that holds the scores.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "model_library/model_copy/model_cache.hpp"
#include "model_library/runtime/runtime.hpp"

namespace korvel::model::acoustic {

// How a session is made; a job whose setting differs gets a fresh session.
// A session never has a pool of its own: each worker runs it on its own
// thread, so a window's arithmetic is the same at any number of workers.
struct SessionSetting {
  // Pre-packing the weights is ONNX Runtime's default, and what birdnet
  // runs. An optimised copy is made and checked for one setting of it.
  bool prepack = true;
  bool operator==(const SessionSetting&) const = default;
};

// The plain load always pre-packs, as birdnet does. Through the optimised
// copy no session asks for it: ONNX Runtime packs every weight on one thread
// as the session is made (on the published model a third of a second and
// 340 MB of private memory, at every start), and on batches of 16 it gains
// at most a few percent of a long job's time. The copy's own rules still
// pre-pack a model whose scores need it (a quantized one).
SessionSetting session_setting(bool through_copy);

// Opens `model`, through its optimised copy under `cache` unless `cache` is
// empty. `checked_entry`: a copy this process has checked already, which a
// session for another setting maps without reading it all again.
OpenedModel open_session(const std::filesystem::path& model, const std::filesystem::path& cache,
                         const SessionSetting& setting, const std::filesystem::path& checked_entry = {});

// Where the windows go in and the scores come out.
struct ModelPorts {
  std::string input_name;
  std::string scores_name;  // the output with one score per label
  // The input's batch dimension is fixed at 1: the model takes one window
  // per run.
  bool one_window_at_a_time = false;
  // The output with each window's embedding: of the float32 [batch, N]
  // outputs other than the scores, the one named "embeddings", else the one
  // EMBEDDING_WIDTH wide. Empty when there is none; `outputs_text` then
  // names what the model has.
  std::string embeddings_name{};
  std::size_t embeddings_width = 0;
  std::string outputs_text{};
};

// Checks the first input (float32 [batch, 96000] or [1, 96000]; birdnet 1.3
// takes the first)
// and finds the scores among the outputs; throws Error naming `where` and,
// when no output fits, what was found and `labels_file`.
ModelPorts find_ports(const runtime::Session& session, std::size_t n_labels, const std::filesystem::path& labels_file,
                      const std::string& where);

// What every worker of a run reads and nobody changes during it.
struct RunModel {
  const runtime::Session& session;
  const std::string& input_name;
  const std::string& scores_name;  // the output with one score per label
  const std::vector<std::string>& labels;
  // Set when the run keeps each window's embedding; empty: scores only.
  std::string embeddings_name{};
  std::size_t embeddings_width = 0;
};

// What one inference gives: windows * labels scores, and windows * width
// embedding values when the model's run asks for them (else none).
struct InferredWindows {
  std::vector<float> scores;
  std::vector<float> embeddings;
  std::vector<float> embedding(const RunModel& model, std::size_t window) const {
    if (embeddings.empty()) return {};
    const auto first = embeddings.begin() + static_cast<std::ptrdiff_t>(window * model.embeddings_width);
    return {first, first + static_cast<std::ptrdiff_t>(model.embeddings_width)};
  }
};

// `score_windows` and, when asked, the embeddings of the same run. Throws
// runtime::Error as it does, and when the embeddings have another count.
InferredWindows infer_windows(const RunModel& model, std::span<const float> input, std::size_t windows);

// The scores of `windows` windows, `input` holding their samples one after
// another: windows * labels values. Throws runtime::Error when the model
// fails on them or gives another count.
std::vector<float> score_windows(const RunModel& model, std::span<const float> input, std::size_t windows);

}  // namespace korvel::model::acoustic
