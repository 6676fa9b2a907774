// Binds our STFT kernel (stft.hpp) into ONNX Runtime as a custom operator of
// the default domain. ONNX Runtime looks a node's kernel up in custom
// registries before its own, so every STFT node of a model lands here without
// editing the model. A node we don't compute ourselves (complex signal,
// another element type) is handed on to ONNX Runtime's own STFT kernel from
// inside ours, and the load records why.
//
// One StftOperators per session: it must outlive the session, and it keeps
// the record of that session's STFT nodes. Kernel creation may run on several
// threads; the record is locked.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model_library/runtime/runtime.hpp"

namespace korvel::runtime {

class StftOperators {
 public:
  StftOperators();
  ~StftOperators();
  StftOperators(const StftOperators&) = delete;
  StftOperators& operator=(const StftOperators&) = delete;

  void add_to(Ort::SessionOptions& options);
  std::vector<StftNode> nodes() const;

  // Called by kernels as ONNX Runtime creates them.
  void record(StftNode node);

  // A symbolic name for an output dimension that shape inference can't know,
  // new at each call: two such dimensions must never pass for equal.
  std::string unknown_dimension(std::string_view what);

  struct Op;

 private:
  std::vector<std::unique_ptr<Op>> ops_;
  Ort::CustomOpDomain domain_{""};
  mutable std::mutex mutex_;
  std::vector<StftNode> nodes_;
  std::atomic<unsigned> unknown_dimensions_{0};
};

}  // namespace korvel::runtime
