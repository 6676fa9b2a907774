#include "model_library/audio/decoder.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <string>

#include "model_library/audio/audio.hpp"
#include "model_library/audio/frame_source.hpp"

namespace korvel::audio {

namespace {

constexpr std::int64_t MAX_BLOCK_FRAMES = 4096;

float sequential_sum(std::span<const float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v;
  return sum;
}

// numpy's pairwise summation for float32, which its mean uses along a
// contiguous axis; matching it keeps multi-channel mixes bit-identical.
float pairwise_sum(std::span<const float> v) {
  const std::size_t n = v.size();
  if (n < 8) return sequential_sum(v);
  if (n <= 128) {
    float r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = v[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += v[i + j];
    float sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += v[i];
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(v.first(half)) + pairwise_sum(v.subspan(half));
}

}  // namespace

float mix_frame(std::span<const float> channels) {
  if (channels.size() == 1) return channels[0];
  return pairwise_sum(channels) / static_cast<float>(channels.size());
}

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

class SndfileSource final : public FrameSource {
 public:
  SndfileSource(std::unique_ptr<SNDFILE, SndfileCloser> file, const SF_INFO& info, const std::filesystem::path& path)
      : file_(std::move(file)) {
    // A stream cut short (Ogg, for one) reports no length at all.
    if (info.frames < 0 || info.frames == std::numeric_limits<sf_count_t>::max())
      throw ReadError("length of " + path.string() + " is unknown: truncated or corrupt");
    if (info.samplerate <= 0 || info.channels <= 0) throw ReadError("no sample rate or channels in " + path.string());
    sample_rate_ = info.samplerate;
    channels_ = info.channels;
    frames_ = info.frames;
  }

  std::int64_t read(std::span<float> interleaved) override {
    const sf_count_t got =
        sf_readf_float(file_.get(), interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels_);
    if (got > 0) return got;
    if (got < 0 || sf_error(file_.get()) != SF_ERR_NO_ERROR) throw ReadError(sf_strerror(file_.get()));
    return 0;
  }

 private:
  std::unique_ptr<SNDFILE, SndfileCloser> file_;
};

bool named_mp3(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".mp3";
}

// libsndfile takes an MPEG file's length from its Info frame or, without
// one, guesses it from the file size, and stops reading at that guess: such
// files, however named, go to the MPEG decoder, which counts.
std::unique_ptr<FrameSource> open_source(const std::filesystem::path& path) {
  if (named_mp3(path)) return open_mpeg(path);
  SF_INFO info{};
  // libsndfile keeps the error of a failed open in one process-wide slot,
  // which sf_strerror(nullptr) reads: readers open one at a time, so that
  // two failing at once neither race on it nor report each other's error.
  static std::mutex opening;
  std::unique_lock lock(opening);
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw ReadError("could not open " + path.string() + ": " + sf_strerror(nullptr));
  lock.unlock();
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) return open_mpeg(path);
  return std::make_unique<SndfileSource>(std::move(file), info, path);
}

}  // namespace

MonoDecoder::MonoDecoder(const std::filesystem::path& path) : path_(path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw ReadError("not a readable file: " + path.string());
  source_ = open_source(path);
  sample_rate_ = source_->sample_rate();
  channels_ = source_->channels();
  frames_ = source_->frames();
  if (sample_rate_ > MAX_SAMPLE_RATE)
    throw ReadError(path.string() + ": a sample rate of " + std::to_string(sample_rate_) +
                    " Hz is beyond any recording's (at most " + std::to_string(MAX_SAMPLE_RATE) +
                    " Hz): the header is damaged");
  if (static_cast<std::size_t>(channels_) > DECODE_BLOCK_SAMPLES)
    throw ReadError(path.string() + ": " + std::to_string(channels_) +
                    " channels: one frame is more than the decoder's block of " + std::to_string(DECODE_BLOCK_SAMPLES) +
                    " samples: the header is damaged");
  if (frames_ > MAX_FRAMES)
    throw ReadError(path.string() + ": a length of " + std::to_string(frames_) +
                    " frames is beyond any recording's: the header is damaged");
  block_frames_ = std::min<std::int64_t>(MAX_BLOCK_FRAMES, static_cast<std::int64_t>(DECODE_BLOCK_SAMPLES) / channels_);
  interleaved_.resize(static_cast<std::size_t>(block_frames_ * channels_));
}

MonoDecoder::~MonoDecoder() = default;
MonoDecoder::MonoDecoder(MonoDecoder&&) noexcept = default;
MonoDecoder& MonoDecoder::operator=(MonoDecoder&&) noexcept = default;

void MonoDecoder::read(std::int64_t count, std::vector<float>& out) {
  const auto channels = static_cast<std::size_t>(channels_);
  while (count > 0) {
    const std::int64_t want = std::min(count, block_frames_);
    std::int64_t got = 0;
    try {
      got = source_->read(std::span<float>(interleaved_).first(static_cast<std::size_t>(want) * channels));
    } catch (const ReadError& e) {
      throw ReadError(path_.string() + ": " + e.what());
    }
    if (got <= 0)
      throw ReadError(path_.string() + ": ends after " + std::to_string(position_) + " of " + std::to_string(frames_) +
                      " frames: truncated or corrupt");
    const auto frames = static_cast<std::size_t>(got);
    const std::size_t first = out.size();
    out.resize(first + frames);
    float* mono = out.data() + first;
    const float* in = interleaved_.data();
    if (channels == 1) {
      std::copy_n(in, frames, mono);
    } else if (channels == 2) {
      // The common case, kept inline so it vectorises; same sums as mix_frame.
      for (std::size_t f = 0; f < frames; ++f) mono[f] = (0.0f + in[2 * f] + in[2 * f + 1]) / 2.0f;
    } else {
      const std::span<const float> block(interleaved_.data(), frames * channels);
      for (std::size_t f = 0; f < frames; ++f) mono[f] = mix_frame(block.subspan(f * channels, channels));
    }
    position_ += got;
    count -= got;
  }
}

}  // namespace korvel::audio
