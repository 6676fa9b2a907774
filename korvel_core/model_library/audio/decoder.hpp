// Sequential decoding of one recording, mixed to mono: MPEG audio with
// libmpg123, every other format with libsndfile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace korvel::audio {

class FrameSource;

// Mean of the channels, summed in float in the same order as numpy's float32
// mean (pairwise for eight channels or more).
float mix_frame(std::span<const float> channels);

class MonoDecoder {
 public:
  // Throws ReadError when the file can't be opened as audio or its length is
  // unknown. An MPEG file is scanned for its length, which its header may not
  // give or give wrongly; a file cut short counts as long as what decodes.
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
  std::vector<float> interleaved_;  // one fixed-size block of decoded frames
};

}  // namespace korvel::audio
