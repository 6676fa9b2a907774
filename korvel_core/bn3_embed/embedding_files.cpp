/*
 * Builds the content of a recording's embeddings file in memory, as an npz archive or as CSV text;
 * writing it to disk is left to the caller. npz_content lays the windows' values end to end behind
 * one array header and adds the settings as one-element arrays, whose types the small helpers
 * choose from the value. csv_content writes one row per window with shortest_text. Both accept a
 * null result and then give a file without windows.
 */
#include "bn3_embed/embedding_files.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "bn3_embed/npz.hpp"
#include "bn3_shared/inputs.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3_embed {

namespace fs = std::filesystem;

namespace {

// numpy's narrowest unsigned type for a value, as `birdnet` picks it.
std::string uint_array(unsigned long value) {
  // The dtype depends on the value: 0 is stored as `|u1`, while 15000 (0x3a98) needs `<u2` and
  // becomes the bytes 98 3a.
  if (value < (1ul << 8)) return npy_array("|u1", {1}, std::string(1, static_cast<char>(value)));
  std::string bytes;
  const int width = value < (1ul << 16) ? 2 : value < (1ul << 32) ? 4 : 8;
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  return npy_array("<u" + std::to_string(width), {1}, bytes);
}

// The smallest float type that holds `value` exactly ("lossless"), as
// `birdnet` stores its settings.
std::string lossless_float_array(double value) {
  // Above 2048 a half no longer holds every whole number, and such values go to the wider types
  // even where a half would be exact. For 1.5 the bits are 3e00: exponent 15, mantissa 512, so
  // 1536 * 2^-10 gives 1.5 back and `<f2` is used.
  const bool half = std::fabs(value) <= 2048 && [&] {
    const std::string bits = half_bytes(value);
    // Back from binary16: exact when the value survives the round trip.
    const auto h = static_cast<unsigned>(static_cast<std::uint8_t>(bits[0])) |
                   (static_cast<unsigned>(static_cast<std::uint8_t>(bits[1])) << 8);
    const int exponent = static_cast<int>((h >> 10) & 0x1f);
    const double mantissa = h & 0x3ff;
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return ((h & 0x8000) ? -magnitude : magnitude) == value;
  }();
  if (half) return npy_array("<f2", {1}, half_bytes(value));
  // A value such as 0.1 is exact in neither half nor float, so it falls through to `<f8`.
  if (static_cast<double>(static_cast<float>(value)) == value) return npy_array("<f4", {1}, float_bytes(value, 'f'));
  return npy_array("<f8", {1}, float_bytes(value, 'd'));
}

// By magnitude, as `birdnet` stores durations: half up to 2048 s.
std::string duration_array(double seconds) {
  // Unlike the settings above, a duration may be rounded: 1500.4 s becomes 1500 as a half, whose
  // steps are 1 s wide there. 3600 s is stored as `<f4`.
  const char kind = seconds <= 2048 ? 'e' : seconds <= (1 << 24) ? 'f' : 'd';
  const std::string descr = kind == 'e' ? "<f2" : kind == 'f' ? "<f4" : "<f8";
  return npy_array(descr, {1}, float_bytes(seconds, kind));
}

std::string text_array(std::string_view text) {
  // The width counts code points, not bytes, and each takes four bytes: "abc" is `<U3` with 12
  // bytes. An empty text still gets width 1, filled with a zero.
  const std::size_t width = std::max<std::size_t>(1, code_points(text).size());
  return npy_array("<U" + std::to_string(width), {1}, utf32_bytes(text, width));
}

}  // namespace

namespace {

// Python's repr of a float: the shortest text that reads back as the value.
template <typename Number>
std::string shortest_text_of(Number value) {
  // Returned early because the last step would turn "inf" into "inf.0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string text(buffer, end);
  // Whole numbers come out of to_chars bare, so 3 becomes "3.0"; "1e+20" is left as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string shortest_text(double value) { return shortest_text_of(value); }
// Kept apart from the double overload: 0.1f gives "0.1" here, but widened to double it would give
// "0.10000000149011612".
std::string shortest_text(float value) { return shortest_text_of(value); }

std::string npz_content(const model::FileResult* result, const fs::path& recording, const EmbeddingJobInfo& info) {
  // With n = 0 each key is still written, and the window arrays have shapes such as (1, 0, width).
  const std::size_t n = result != nullptr ? result->windows.size() : 0;
  // The values go straight from the windows into their array: a long
  // recording's embeddings are tens of megabytes.
  std::string embeddings = npy_header("<f4", {1, n, info.width});
  embeddings.reserve(embeddings.size() + n * info.width * sizeof(float));
  std::string time_bytes;
  time_bytes.reserve(2 * n * sizeof(double));
  for (std::size_t w = 0; w < n; ++w) {
    const model::WindowRecord& window = result->windows[w];
    // The header already promises n * width values, so a window of another length would shift the
    // values after it and contradict the shape.
    if (window.embedding.size() != info.width)
      throw model::Error("a window's embedding has " + std::to_string(window.embedding.size()) +
                         " values where the model's output has " + std::to_string(info.width));
    append_float32_bytes(embeddings, window.embedding);
    time_bytes += float_bytes(window.start_time, 'd');
    time_bytes += float_bytes(window.end_time, 'd');
  }
  // Every window of one recording is one of its windows: nothing masked.
  std::string masked = npy_header("|b1", {1, n, info.width});
  // One zero byte, False, for each embedding value.
  masked.append(n * info.width, '\0');

  NpzWriter npz;
  npz.add("model_path", text_array(info.model_path));
  npz.add("model_version", text_array("3.0"));
  npz.add("model_precision", text_array("fp32"));
  npz.add("inputs", text_array(bn3::absolute_text(recording)));
  npz.add("input_durations", duration_array(result != nullptr ? result->duration_s : 0.0));
  npz.add("segment_duration_s", lossless_float_array(SEGMENT_DURATION_S));
  npz.add("overlap_duration_s", lossless_float_array(info.overlap_s));
  npz.add("speed", lossless_float_array(info.speed));
  npz.add("model_fmin", uint_array(MODEL_FMIN));
  npz.add("model_fmax", uint_array(MODEL_FMAX));
  npz.add("model_sr", uint_array(MODEL_SAMPLE_RATE));
  npz.add("embeddings", std::move(embeddings));
  npz.add("embeddings_masked", std::move(masked));
  // Shape (0,) with no data: an empty list of unprocessable inputs.
  npz.add("unprocessable_inputs", npy_array("|u1", {0}, ""));
  npz.add("window_times", npy_array("<f8", {1, n, 2}, time_bytes));
  // Negative edges become 0 before the cast, which would otherwise make them huge unsigned
  // numbers.
  npz.add("bandpass_fmin", uint_array(static_cast<unsigned long>(std::max(0, info.bandpass_fmin))));
  npz.add("bandpass_fmax", uint_array(static_cast<unsigned long>(std::max(0, info.bandpass_fmax))));
  return std::move(npz).finish();
}

std::string csv_content(const model::FileResult* result, const fs::path& recording) {
  std::string out = "file_path,start,end,embedding\n";
  if (result == nullptr) return out;
  std::string path = common::utf8_lossy(recording.native());
  // A path is quoted when it holds a comma, a quote or a line break, with inner quotes doubled:
  // a"b.wav becomes "a""b.wav".
  if (path.find_first_of(",\"\r\n") != std::string::npos) {
    std::string quoted = "\"";
    for (const char c : path) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    path = quoted + "\"";
  }
  for (const model::WindowRecord& window : result->windows) {
    out += path;
    // The embedding is quoted in each row because its own commas would otherwise split it into
    // columns.
    out += ',' + shortest_text(window.start_time) + ',' + shortest_text(window.end_time) + ",\"";
    for (std::size_t i = 0; i < window.embedding.size(); ++i) {
      if (i > 0) out += ',';
      out += shortest_text(window.embedding[i]);
    }
    out += "\"\n";
  }
  return out;
}

}  // namespace korvel::bn3_embed
