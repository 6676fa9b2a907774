// bn3-export's command line, by the rules of bn3's own (long options by any
// unique prefix, "--opt=value"), and its usage and help texts.
//
//   bn3-export (INPUT | --file_list LIST) -o RESULTS --format FORMAT [FORMAT ...]
//              [--to DIR] [--clips DIR [--top N] [--min_conf C] [--padding S]] ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bn3_shared/command_line.hpp"

namespace korvel::bn3_export {

inline constexpr std::string_view PROGRAM = "bn3-export";

enum class Format { raven, audacity, kaleidoscope, combined, summary };

// What the job restates of bn3's own settings, for the columns that carry
// them: Raven's band and Kaleidoscope's place, week and overlap.
struct JobSettings {
  double fmin = 0;
  double fmax = 15000;
  double audio_speed = 1;
  double lat = -1;
  double lon = -1;
  int week = -1;
  double overlap = 0;
};

struct ClipRequest {
  std::filesystem::path folder;
  std::optional<int> top;  // the best N per species
  std::optional<double> min_conf;
  double padding = 0;  // seconds before and after each detection
};

struct ExportRequest {
  std::optional<std::string> input;  // exactly one of these two
  std::optional<std::string> file_list;
  std::filesystem::path results;
  std::filesystem::path to;     // where the exports go: `results` unless --to
  std::vector<Format> formats;  // each once, in the order given
  std::optional<ClipRequest> clips;
  JobSettings job;
};

using bn3::HelpRequested;
using bn3::VersionRequested;
using Request = std::variant<ExportRequest, HelpRequested, VersionRequested>;

// The request `words` (the arguments after the program's name) make. Throws
// bn3::OptionError for every mistake, worded for "bn3-export: error: ".
Request parse_request(const std::vector<std::string>& words);

std::string_view format_name(Format format);

// Usage summary, and usage with the description (both end with a line end).
std::string usage_text();
std::string help_text();

}  // namespace korvel::bn3_export
