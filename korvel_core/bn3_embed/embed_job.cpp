/*
 * Runs the embedding command by describing it as a bn3 analysis job and handing that to bn3's
 * driver. embedding_job says which files each recording gets and what the model must deliver. The
 * npz output and the model-loaded callback share one EmbeddingJobInfo, so the callback has to run
 * before the first npz file is made.
 */
#include "bn3_embed/embed_job.hpp"

#include <memory>

#include "bn3/process_control.hpp"
#include "bn3/recording_output.hpp"
#include "bn3_embed/command_entry.hpp"
#include "bn3_embed/embedding_files.hpp"

namespace korvel::bn3_embed {

namespace fs = std::filesystem;

bn3::AnalysisJob embedding_job(const EmbedOptions& options) {
  const bn3::Options& o = options.analysis;
  // Filled once the model is loaded, before any recording's file is made.
  auto info = std::make_shared<EmbeddingJobInfo>();
  info->overlap_s = o.overlap;
  info->speed = o.audio_speed;
  info->bandpass_fmin = o.fmin;
  info->bandpass_fmax = o.fmax;
  bn3::AnalysisJob job;
  job.wanted.embeddings = true;
  if (options.format == Format::npz) {
    // The shared pointer is captured by value, so the info lives on with the job after this
    // function returns. The csv output needs none of it.
    job.outputs.push_back({bn3::EMBEDDINGS_NPZ, [info](const model::FileResult* result, const fs::path& recording) {
                             return npz_content(result, recording, *info);
                           }});
  } else {
    job.outputs.push_back({bn3::EMBEDDINGS_CSV, csv_content});
  }
  if (options.detections) job.outputs.push_back(bn3::result_csv_output());
  job.on_model_loaded = [info](const model::AcousticModel& model) {
    info->width = model.embedding_width();
    info->model_path = model.model_path().native();
  };
  return job;
}

int embed(const EmbedOptions& options, model::Library& library, const bn3::Console& console) {
  return bn3::analyse_job(options.analysis, embedding_job(options), library, console);
}

int run_embed_command_line(const std::vector<std::string>& arguments, bn3::Console& console) {
  const EmbedParse parsed = parse_embed_arguments(arguments);
  // `options` refers into `parsed`, which must therefore live until `embed` returns. Help, version
  // and usage errors end the program here, before the library is opened.
  const auto& options = options_or_exit<EmbedOptions>(parsed, {PROGRAM, embed_help_text, embed_usage_text}, console);
  const std::unique_ptr<model::Library> library = model::open_library(console.library_messages());
  return embed(options, *library, console);
}

}  // namespace korvel::bn3_embed
