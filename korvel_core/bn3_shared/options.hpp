// The parsed command line of bn3: one field per option.
#pragma once

#include <optional>
#include <string>

namespace korvel::bn3 {

struct Options {
  std::optional<std::string> input;   // positional: folder or audio file
  std::optional<std::string> output;  // -o, --output
  double min_conf = 0.1;
  double overlap = 0.0;  // seconds
  int fmin = 0;          // hertz
  int fmax = 15000;
  double audio_speed = 1.0;
  int threads = 4;     // -t
  int batch_size = 1;  // -b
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
