// bn3-embed's command line: bn3's input and window options, -t, -b and
// --skip_existing_results with bn3's checks, and the embeddings file's format
// and --detections.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bn3_shared/command_line.hpp"
#include "bn3_shared/options.hpp"

namespace korvel::bn3_embed {

inline constexpr std::string_view PROGRAM = "bn3-embed";

enum class Format { npz, csv };

struct EmbedOptions {
  // The analysis fields bn3 has (input, output, file_list, the window
  // settings, threads, batch_size, skip_existing_results, min_conf); the
  // species-list and taxonomy fields stay unused.
  bn3::Options analysis;
  Format format = Format::npz;
  bool detections = false;  // also each recording's bn3 result CSV
};

using EmbedParse = std::variant<EmbedOptions, bn3::HelpRequested, bn3::VersionRequested, bn3::UsageError>;

// Parses and checks: "INPUT and -o are required", bn3's overlap message,
// "--format must be npz or csv".
EmbedParse parse_embed_arguments(const std::vector<std::string>& arguments);

std::string embed_usage_text();
std::string embed_help_text();

}  // namespace korvel::bn3_embed
