// The per-recording embeddings file in its two formats.
//
// .npz: the arrays `birdnet` 1.3.1's AcousticFileEncodingResult.save writes
// for one input, with its keys, dtypes and shapes (embeddings float32
// [1, n_windows, width], embeddings_masked bool of the same shape, inputs,
// input_durations, the settings and the model's numbers), so code written for
// its files reads ours unchanged; and three keys of ours beside them:
// window_times (float64 [1, n_windows, 2], each window's start and end in
// seconds, as bn3 reports them) and bandpass_fmin / bandpass_fmax, so that a
// search can tell folders of other settings apart.
//
// .csv: "file_path,start,end,embedding", one row per window, the embedding
// one quoted field of comma-separated values (each float32 in its shortest
// form that reads back the same), records ending in LF.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "model_library.hpp"

namespace korvel::bn3_embed {

// What a job's embeddings files say besides the windows.
struct EmbeddingJobInfo {
  std::string model_path;
  std::size_t width = 0;
  double overlap_s = 0.0;
  double speed = 1.0;
  int bandpass_fmin = 0;
  int bandpass_fmax = 15000;
};

inline constexpr double SEGMENT_DURATION_S = 3.0;
inline constexpr int MODEL_SAMPLE_RATE = 32000;
inline constexpr int MODEL_FMIN = 0;
inline constexpr int MODEL_FMAX = 15000;

// A null `result`: a recording the library finished without one, whose file
// holds no windows.
std::string npz_content(const model::FileResult* result, const std::filesystem::path& recording,
                        const EmbeddingJobInfo& info);
std::string csv_content(const model::FileResult* result, const std::filesystem::path& recording);

// The shortest decimal text that reads back as `value` (Python's str of a
// float: "3.0", "1.8", "nan").
std::string shortest_text(double value);
std::string shortest_text(float value);

}  // namespace korvel::bn3_embed
