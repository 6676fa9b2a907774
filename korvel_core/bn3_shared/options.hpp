// The parsed command line of bn3: one field per option.
#pragma once

#include <optional>
#include <string>

#include "model_library.hpp"

namespace korvel::bn3 {

struct Options {
  std::optional<std::string> input;   // positional: folder or audio file
  std::optional<std::string> output;  // -o, --output
  // The prediction's defaults are the model library's; the help prints them.
  double min_conf = model::DEFAULT_CONFIDENCE_THRESHOLD;
  double overlap = model::DEFAULT_OVERLAP_S;  // seconds
  int fmin = model::DEFAULT_BANDPASS_FMIN;    // hertz
  int fmax = model::DEFAULT_BANDPASS_FMAX;
  double audio_speed = model::DEFAULT_SPEED;
  int threads = 4;                             // -t
  int batch_size = model::DEFAULT_BATCH_SIZE;  // -b
  bool skip_existing_results = false;
  std::optional<std::string> species_list;
  std::optional<double> lat;
  std::optional<double> lon;
  int week = -1;  // -1: no particular week
  double sf_thresh = 0.03;
  std::optional<std::string> taxonomy;
  std::optional<std::string> file_list;
};

// Given and not the empty text.
inline bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace korvel::bn3
