// Detection rows, result files and the per-recording completion callback.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "model_library.hpp"

namespace korvel::bn3 {

inline constexpr std::array<std::string_view, 7> HEADER = {
    "Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"};
inline constexpr std::string_view MODEL_TAG = "birdnet_v3.0";

using DetectionRow = std::array<std::string, 7>;
using PathMap = std::map<std::string, std::filesystem::path>;

// "Scientific_Common" -> {Scientific, Common}; the common name falls back to the
// scientific one when missing.
std::pair<std::string, std::string> split_label(std::string_view label);

// Writes the CSV atomically: through "<stem>.tmp" beside `path`, then one
// rename. On failure the file at `path` is left as it was.
void write_rows(const std::filesystem::path& path, std::span<const DetectionRow> rows);

// Wall clock in seconds, shared by the driver and the completion callback.
double wall_clock_seconds();

// The completion callback handed to the acoustic prediction. Holds references:
// the maps, `last` and `out_dir` must outlive every call.
model::FileCallback make_on_file(const PathMap& by_input, const PathMap& by_name, double& last,
                                 const std::filesystem::path& out_dir);

}  // namespace korvel::bn3
