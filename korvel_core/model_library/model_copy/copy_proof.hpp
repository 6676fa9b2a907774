// The proof that an optimised copy of a model computes what the model itself
// computes: both are loaded and run on a few probe windows (silence, noise, a
// tone; one window alone and several in a batch), with and without
// pre-packed weights, and every output must match to the bit. It also tells
// how far pre-packing moves the model's own outputs: for some graphs
// (quantized matrix products, say) the packed kernels compute differently.
//
// The proof runs in a child process of its own, so that a copy that makes
// ONNX Runtime crash (a kernel reading a weight it can't load from, say)
// ends that child and never the caller's job.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "model_library/runtime/runtime.hpp"

namespace korvel::model {

struct ProofVerdict {
  enum class Outcome {
    same,       // every output matched
    refused,    // the copy crashed, failed or differed: never to be used
    undecided,  // the proof itself could not run to an end (no process, timed out)
  };
  Outcome outcome = Outcome::undecided;
  std::string why;  // for refused and undecided, in one line
  // For same: the largest change pre-packed weights make to any output of
  // the model on the probes (infinite where one run gives NaN, the other not).
  double packing_moves = 0;
};

struct ProofSubject {
  std::filesystem::path model;  // the source
  runtime::ModelInMemory copy;  // its optimised graph, as it will be loaded
  runtime::SessionOptions options;
  std::int64_t window_samples = 0;  // samples per window of the model's first input
};

// Runs the proof in a child process and waits at most `limit` for it. Only
// a crash of the child (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) is
// the copy's fault; a child ended otherwise (a hangup, a CPU limit, killed
// from outside) leaves the proof undecided. The child keeps the signals the
// caller ignores, so a process started under nohup proves under nohup.
ProofVerdict prove_copy(const ProofSubject& subject, std::chrono::seconds limit);

// How a copy of `model` is loaded, by the proof as by every start after it:
// as a graph already optimised, saving nothing, with messages naming `model`.
runtime::SessionOptions copy_loading(runtime::SessionOptions options, const std::filesystem::path& model);

struct Comparison {
  std::optional<std::string> differs;  // why the copy does not compute what the model does
  double packing_moves = 0;            // as in ProofVerdict
};

// The proof itself, in the calling process. Throws runtime::Error when the
// source can't be loaded or run.
Comparison compare_copy(const ProofSubject& subject);

}  // namespace korvel::model
