/*
 * Cuts each match's span out of its recording and saves it as a mono WAV. write_clips takes the
 * matches in the order given: clip_samples decodes the span, a second decoder gives the rate,
 * wav_bytes builds the file in memory and the atomic write puts it in place. A failure ends the
 * loop, and the clips already written stay.
 */
#include "bn3_embed/clips.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "bn3_shared/fixed_point.hpp"
#include "bn3_shared/inputs.hpp"
#include "common/atomic_write.hpp"
#include "model_library/audio/audio.hpp"
#include "model_library/audio/decoder.hpp"

namespace korvel::bn3_embed {

namespace fs = std::filesystem;

namespace {

// Appends the low `bytes` bytes of v, lowest first, as RIFF stores numbers: put(out, 16, 4) gives
// 10 00 00 00.
void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::vector<float> clip_samples(const Match& match) {
  audio::MonoDecoder decoder{fs::path(match.file)};
  const double rate = decoder.sample_rate();
  // Both ends are cut to the recording's length, so a match ending past it gives a shorter clip.
  // At 48000 Hz a start of 3.0 s is frame 144000.
  const auto first = std::min<std::int64_t>(decoder.frames(), std::llround(match.start * rate));
  const auto last = std::min<std::int64_t>(decoder.frames(), std::llround(match.end * rate));
  std::vector<float> samples;
  // Read up to the clip in blocks, keeping only the clip.
  constexpr std::int64_t BLOCK = 1 << 16;
  for (std::int64_t at = 0; at < first;) {
    const std::int64_t n = std::min(BLOCK, first - at);
    decoder.read(n, samples);
    samples.clear();
    at += n;
  }
  decoder.read(last - first, samples);
  return samples;
}

}  // namespace

std::string wav_bytes(const std::vector<float>& samples, int rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // 36 is what lies between this field and the samples: WAVE (4), the fmt chunk (8 + 16) and the
  // data chunk's head (8).
  put(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);  // PCM
  put(out, 1, 2);  // mono
  put(out, static_cast<std::uint32_t>(rate), 4);
  put(out, static_cast<std::uint32_t>(rate) * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, data_bytes, 4);
  for (const float s : samples) {
    // Clamping first keeps the product within int16: 1.0 becomes 32767 and -1.0 becomes -32767.
    const double clamped = std::clamp(static_cast<double>(s), -1.0, 1.0);
    const auto v = static_cast<std::int16_t>(std::lround(clamped * 32767.0));
    put(out, static_cast<std::uint16_t>(v), 2);
  }
  return out;
}

void write_clips(const std::vector<Match>& matches, const fs::path& folder) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const Match& m = matches[i];
    std::vector<float> samples;
    int rate = 0;
    try {
      samples = clip_samples(m);
      rate = audio::MonoDecoder{fs::path(m.file)}.sample_rate();
    } catch (const std::exception& failure) {
      throw std::runtime_error("could not read " + m.file + " for its clip: " + failure.what());
    }
    // The rank is the position in `matches`; it also keeps two clips of the same recording and
    // times from sharing a name.
    const std::string rank = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    const std::string stem(bn3::name_stem(fs::path(m.file).filename().native()));
    const fs::path clip =
        folder / (rank + "_" + stem + "_" + bn3::fixed_point(m.start, 1) + "-" + bn3::fixed_point(m.end, 1) + ".wav");
    common::write_file_atomically(clip, wav_bytes(samples, rate));
  }
}

}  // namespace korvel::bn3_embed
