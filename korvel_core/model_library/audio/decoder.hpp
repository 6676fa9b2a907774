// Sequential decoding of one recording, mixed to mono: MPEG audio with
// libmpg123, every other format with libsndfile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace korvel::audio {

class FrameSource;

// No recorder writes more than this (ultrasonic bat recorders reach 500 kHz):
// a header that claims more is damaged or hostile, and a window's buffers at
// its rate would be absurd.
inline constexpr int MAX_SAMPLE_RATE = 1'000'000;

// More frames than any recording holds (nine years at MAX_SAMPLE_RATE). A
// length beyond it is a damaged header, and the window arithmetic stays well
// inside 64 bits below it.
inline constexpr std::int64_t MAX_FRAMES = std::int64_t{1} << 48;

// Interleaved samples the decoder holds at once. A file whose one frame has
// more channels than this is refused rather than given a buffer sized by its
// header.
inline constexpr std::size_t DECODE_BLOCK_SAMPLES = 1 << 15;

// Mean of the channels, summed in float in the same order as numpy's float32
// mean (pairwise for eight channels or more).
float mix_frame(std::span<const float> channels);

class MonoDecoder {
 public:
  // Throws ReadError when the file can't be opened as audio, its length is
  // unknown, or its rate, channels or length are beyond MAX_SAMPLE_RATE,
  // DECODE_BLOCK_SAMPLES or MAX_FRAMES. An MPEG file is scanned for its
  // length, which its header may not give or give wrongly; a file cut short
  // counts as long as what decodes.
  explicit MonoDecoder(const std::filesystem::path& path);
  ~MonoDecoder();
  MonoDecoder(MonoDecoder&&) noexcept;
  MonoDecoder& operator=(MonoDecoder&&) noexcept;

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  std::int64_t frames() const { return frames_; }

  // Appends exactly `count` mono frames to `out`. Throws ReadError when the
  // stream fails or ends before the length its header announced.
  void read(std::int64_t count, std::vector<float>& out);

 private:
  std::unique_ptr<FrameSource> source_;
  std::filesystem::path path_;
  int sample_rate_ = 0;
  int channels_ = 0;
  std::int64_t frames_ = 0;
  std::int64_t position_ = 0;
  std::int64_t block_frames_ = 0;
  std::vector<float> interleaved_;  // one block of decoded frames, at most DECODE_BLOCK_SAMPLES floats
};

}  // namespace korvel::audio
