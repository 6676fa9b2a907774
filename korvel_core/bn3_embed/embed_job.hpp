// The embedding job: bn3's analysis driver with the embeddings file as the
// per-recording output (and the result CSV beside it with --detections).
#pragma once

#include "bn3/commands.hpp"
#include "bn3_embed/embed_command_line.hpp"
#include "bn3_shared/console.hpp"
#include "model_library.hpp"

namespace korvel::bn3_embed {

// The job's outputs and what it asks of the model.
bn3::AnalysisJob embedding_job(const EmbedOptions& options);

// Gathers, skips, predicts with embeddings and writes the files, as bn3's
// `analyse` does; its status.
int embed(const EmbedOptions& options, model::Library& library, const bn3::Console& console);

// The command line's whole run, in-process: parse, help, version, usage
// errors (status 2), then `embed` with the library `open` gives.
int run_embed_command_line(const std::vector<std::string>& arguments, bn3::Console& console);

}  // namespace korvel::bn3_embed
