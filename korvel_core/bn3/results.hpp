// Detection rows, result files and the per-recording completion callback.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "console.hpp"
#include "model_library.hpp"
#include "temp_file.hpp"

namespace korvel::bn3 {

inline constexpr std::array<std::string_view, 7> HEADER = {
    "Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"};
inline constexpr std::string_view MODEL_TAG = "birdnet_v3.0";

using DetectionRow = std::array<std::string, 7>;
using PathMap = std::map<std::string, std::filesystem::path>;

// "Scientific_Common" -> {Scientific, Common}; the common name falls back to the
// scientific one when missing.
std::pair<std::string, std::string> split_label(std::string_view label);

// Writes the CSV atomically: through a temporary file of its own beside
// `path` ("<stem>.<pid>-<random>.tmp"), synced, then one rename. On failure (a
// std::filesystem::filesystem_error) the file at `path` is left as it was.
void write_rows(const std::filesystem::path& path, std::span<const DetectionRow> rows);

// Recordings of this run whose result file could not be written.
using Unwritten = std::set<std::filesystem::path>;

// The console line for a recording whose result file could not be written:
// "Could not write the result file of {p}: {reason}".
void print_unwritten(const Console& console, const std::filesystem::path& recording,
                     const std::filesystem::filesystem_error& failure);

// Wall clock in seconds, shared by the driver and the completion callback.
double wall_clock_seconds();

// The completion callback handed to the acoustic prediction. Holds references:
// the maps, `last`, `out_dir`, `unwritten`, `console` and `publisher` must
// outlive every call. A result file that can't be written is reported and its
// recording added to `unwritten`; the prediction goes on with the others.
// With a `publisher`, result files reach their names in its batches, and a
// recording's lines and its entry in `unwritten` follow on the publisher's
// thread: wait for it before reading `unwritten`. Without, the file, the
// lines and `unwritten` are done when the call returns.
model::FileCallback make_on_file(const PathMap& by_input, const PathMap& by_name, double& last,
                                 const std::filesystem::path& out_dir, Unwritten& unwritten, const Console& console,
                                 common::BatchPublisher* publisher = nullptr);

}  // namespace korvel::bn3
