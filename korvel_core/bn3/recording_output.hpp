// A per-recording output as a job writes it: its kind (the name's suffix,
// which also says when a recording is finished) and how its content is made.
// bn3 writes one, the result CSV; bn3-embed writes its embeddings file and,
// with --detections, the result CSV from the same inference. A new output is
// one such value and its content function.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bn3_shared/recording_outputs.hpp"
#include "model_library.hpp"

namespace korvel::bn3 {

struct RecordingOutput {
  OutputKind kind;
  // The file's bytes for `recording`, from the library's result for it; a
  // null result is a recording the library finished without one, whose file
  // then says it has no windows (the final pass).
  std::function<std::string(const model::FileResult* result, const std::filesystem::path& recording)> content;
};

using RecordingOutputs = std::vector<RecordingOutput>;

// bn3's result file: HEADER and one detection row per scored species.
RecordingOutput result_csv_output();

// The kinds of `outputs`, in order, for the finished test.
std::vector<OutputKind> output_kinds(const RecordingOutputs& outputs);

}  // namespace korvel::bn3
