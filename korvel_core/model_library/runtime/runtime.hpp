// A thin adapter over ONNX Runtime: load a model file, feed one float32
// tensor, read named float32 outputs. It knows nothing of audio, labels or
// files beyond the model path; only this folder includes ONNX Runtime.
//
//   korvel::runtime::Session session("model.onnx", {.intra_op_threads = 1, .inter_op_threads = 1});
//   auto out = session.run(session.inputs()[0].name, samples, {batch, 96000}, {"predictions"});
//   const korvel::runtime::Tensor& p = out.at(0);   // p.shape == {batch, n_species}
//
// A Session may be shared by several threads: `run` is safe to call
// concurrently, and each call runs on its caller's thread when
// intra_op_threads is 1.
//
// Every STFT node of a model (opset 17 on) is computed by our own kernel on
// pocketfft, far faster than ONNX Runtime's; `stft_nodes` tells which nodes it
// took and why it left any to ONNX Runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::runtime {

// Every failure of ONNX Runtime (unreadable or invalid model, bad input,
// failed inference), with ONNX Runtime's own text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionOptions {
  // Threads one `run` may use, the caller's included; 1 = the caller's thread
  // only. Concurrent runs share one pool of intra_op_threads - 1 threads.
  int intra_op_threads = 1;
  int inter_op_threads = 1;  // threads for independent graph branches
  // false: ONNX Runtime computes STFT nodes itself; for comparisons only.
  bool own_stft_kernel = true;
  // false: matrix products read their weights as they are instead of a copy
  // re-laid out for the kernels when the session is made. That copy costs
  // time and memory at every load and pays off only on larger batches; the
  // choice changes results at float rounding, like the thread count.
  bool prepack_weights = true;
  // While loading, also write the optimised graph to this file, with its
  // initializers over 1 MB in the file `optimised_weights_name` beside it,
  // each page-aligned, so that a later load can map them in place. Smaller
  // ones stay in the graph.
  std::filesystem::path save_optimised_to{};
  std::string optimised_weights_name{};
  // With save_optimised_to and prepack_weights: also write the pre-packed
  // form of those large weights to the weights file (small packed buffers at
  // offsets that need not be aligned), which a pre-packing load then maps.
  // That spares each process the packed copy's private memory, not the time:
  // ONNX Runtime still packs every weight at load, to find its saved copy by
  // a digest of the packed bytes, and frees its own.
  bool save_prepacked_weights = false;
  // The model is such a saved graph: its optimisations are already applied.
  bool optimised = false;
  // The path error messages name, when not the model's own (a saved graph
  // stands for its source).
  std::filesystem::path named_as{};
  // Non-empty: ONNX Runtime records each node's time in a JSON file whose
  // name starts with this; for benchmarks.
  std::string profile_prefix{};
};

// The CPU features that make ONNX Runtime choose its kernels and weight
// layouts (an optimised graph saved on one machine may only run on another
// with the same), as one text, e.g. "x86_64 avx avx2 fma avx512f".
std::string cpu_kind();

// One STFT node of a loaded model and who computes it.
struct StftNode {
  std::string name;
  bool own_kernel = false;  // false: ONNX Runtime's own kernel
  std::string why;          // why not ours, e.g. "complex signal"
};

// Physical cores this process may run on (at least 1): a pool larger than
// that only makes threads compete.
int physical_cores();

// The cores this process can keep busy at once (at least 1): physical_cores,
// capped by a CPU quota of its control group (cgroup v2 "cpu.max", in its
// group or any above it), rounded up.
int usable_cores();

// The release of the ONNX Runtime library loaded in this process ("1.31.1").
std::string onnxruntime_version();

// Official ONNX Runtime builds on Linux carry a telemetry uploader that is on
// by default: creating the environment stores a device id and an event queue
// under ~/.cache/Microsoft, a session file in TMPDIR, and a thread then looks
// up the collector's host to upload them. The uploader reads its one complete
// opt-out from the process environment when the environment is created, so it
// must be set before that, whatever a caller had set ("0" would leave it on).
// This sets it for the whole process, so a program calls it at its start,
// before it starts threads (setenv is not thread-safe), through
// model::prepare_process. 1.31 and 1.32 read ORT_DISABLE_TELEMETRY; earlier
// sources of the uploader read ORT_TELEMETRY_DISABLED, set too for a build of
// ONNX Runtime other than ours. Written only when it differs, so a process
// that already opted out never has its environment changed.
void opt_out_of_telemetry();

// "[batch, 96000]": a free first dimension is the batch; any other free one
// is "?", unknown until the model runs.
std::string shape_text(std::span<const std::int64_t> shape);

enum class ElementType { float32, other };

// An input or output as the model declares it; -1 marks a free dimension.
struct TensorInfo {
  std::string name;
  ElementType type = ElementType::other;
  std::vector<std::int64_t> shape;
};

struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // row-major
};

// A model whose graph is already in memory (mapped, say), with the folder
// that holds the files its external initializers name. ONNX Runtime parses
// these bytes and opens no graph file; it maps the external files from
// `weights_folder` itself, so processes share their pages. `owner` keeps the
// bytes alive as long as the session made from them.
struct ModelInMemory {
  std::span<const char> graph;
  std::filesystem::path weights_folder;
  std::shared_ptr<const void> owner;
};

class Session {
 public:
  Session(const std::filesystem::path& model, const SessionOptions& options);
  // Error messages name `options.named_as`.
  Session(const ModelInMemory& model, const SessionOptions& options);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::filesystem::path& model_path() const;
  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;
  // nullptr when the model has no such output.
  const TensorInfo* find_output(std::string_view name) const;
  // The model's STFT nodes; empty when own_stft_kernel was false.
  const std::vector<StftNode>& stft_nodes() const;

  // Ends the profile that `profile_prefix` started; returns its file.
  std::filesystem::path end_profiling();

  // Runs the model on one float32 input of `shape` (e.g. {batch, n}) and
  // returns the named float32 outputs in the order asked. Throws Error when
  // `values` does not fill `shape`, a name is unknown or an output is not float32.
  std::vector<Tensor> run(std::string_view input_name, std::span<const float> values,
                          std::span<const std::int64_t> shape, const std::vector<std::string>& output_names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

  Session(const std::filesystem::path& model, const ModelInMemory* in_memory, const SessionOptions& options);
};

}  // namespace korvel::runtime
