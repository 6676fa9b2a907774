// The files a job writes for each recording, one per output, each named after
// the recording's stem in the output folder. A recording is finished when
// every output of its job is there; skipping, the retry, the final pass and
// bn3-cluster's planner and check all ask this one test.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace korvel::bn3 {

// One per-recording output, known by its name's suffix. How its content is
// made belongs to the program that writes it (bn3/recording_output.hpp).
struct OutputKind {
  std::string_view suffix;  // ".BirdNET.results.csv"
  friend bool operator==(const OutputKind&, const OutputKind&) = default;
};

inline constexpr OutputKind RESULT_CSV{".BirdNET.results.csv"};
inline constexpr OutputKind EMBEDDINGS_NPZ{".BirdNET.embeddings.npz"};
inline constexpr OutputKind EMBEDDINGS_CSV{".BirdNET.embeddings.csv"};

// out_dir / (stem of the recording's file name + the output's suffix)
std::filesystem::path output_name(const std::filesystem::path& out_dir, const std::filesystem::path& audio,
                                  OutputKind kind);

// Whether the output is there: a regular file at its name, links followed.
// A folder, a pipe or a dangling link there is none.
bool has_output(const std::filesystem::path& out_dir, const std::filesystem::path& recording, OutputKind kind);

// Whether every one of `kinds` is there.
bool is_finished(const std::filesystem::path& out_dir, const std::filesystem::path& recording,
                 std::span<const OutputKind> kinds);

}  // namespace korvel::bn3
