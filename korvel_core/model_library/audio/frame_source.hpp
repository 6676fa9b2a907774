// The decoders behind MonoDecoder: each yields a recording's interleaved
// float frames and knows their exact count before the first read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace korvel::audio {

class FrameSource {
 public:
  virtual ~FrameSource() = default;

  int sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  std::int64_t frames() const { return frames_; }

  // Fills the start of `interleaved` (a whole number of frames) and returns
  // how many frames it holds; 0 when the stream has ended. Throws ReadError.
  virtual std::int64_t read(std::span<float> interleaved) = 0;

 protected:
  int sample_rate_ = 0;
  int channels_ = 0;
  std::int64_t frames_ = 0;
};

// MPEG audio (layer III, and layers I and II) through libmpg123. The length
// is the number of frames that decode, whether or not the file announces it
// correctly. Throws ReadError when the file holds no decodable MPEG frame.
std::unique_ptr<FrameSource> open_mpeg(const std::filesystem::path& path);

}  // namespace korvel::audio
