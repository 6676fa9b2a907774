// The audio layer: window schedule, decoding of every supported format, mono
// mix, digital silence, read errors and memory that doesn't grow with length.
#include <malloc.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_library/acoustic/reading.hpp"
#include "model_library/audio/audio.hpp"
#include "model_library/audio/schedule.hpp"
#include "scratch.hpp"

namespace fs = std::filesystem;
using korvel::audio::ReadError;
using korvel::audio::Window;
using korvel::audio::WindowReader;
using korvel::audio::WindowSchedule;
using korvel::audio::WindowSettings;
using korvel::audio::WindowSpan;
using korvel::test::ScratchDir;

namespace {

// The windows the acoustic model reads, at its default settings.
WindowSettings model_windows() { return korvel::model::acoustic::window_settings({}); }

constexpr std::size_t WINDOW = 96000;

// Frame-major samples of `channels` channels.
void write_audio(const fs::path& path, int format, int rate, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr) << " writing " << path;
  const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels));
  EXPECT_EQ(sf_writef_float(file, interleaved.data(), frames), frames);
  sf_close(file);
}

std::vector<float> sine(int rate, double seconds, double hz, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(std::lround(rate * seconds)));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

std::vector<Window> read_all(const fs::path& path, const WindowSettings& settings = model_windows()) {
  WindowReader reader(path, settings);
  std::vector<Window> windows;
  while (auto window = reader.next()) windows.push_back(std::move(*window));
  return windows;
}

double rms(const std::vector<float>& v, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(count));
}

void truncate_to_half(const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); }

}  // namespace

// Expected values come from the Python library's own window functions.
TEST(WindowSchedule, MatchesThePythonLibrary) {
  struct Case {
    std::int64_t frames;
    int rate;
    double overlap, speed;
    std::size_t count;
    WindowSpan first, last;
  };
  const Case cases[] = {
      {96000, 32000, 0, 1, 1, {0, 96000, 96000, 0, 3}, {0, 96000, 96000, 0, 3}},
      {96001, 32000, 0, 1, 2, {0, 96000, 96000, 0, 3}, {96000, 96001, 1, 3, 3.00003125}},
      {95999, 32000, 0, 1, 1, {0, 95999, 95999, 0, 2.99996875}, {0, 95999, 95999, 0, 2.99996875}},
      {1, 32000, 0, 1, 1, {0, 1, 1, 0, 3.125e-05}, {0, 1, 1, 0, 3.125e-05}},
      {330000, 32000, 1.5, 1, 7, {0, 96000, 96000, 0, 3}, {288000, 330000, 42000, 9.0, 10.3125}},
      {441000, 44100, 0, 1.5, 3, {0, 198450, 132300, 0, 4.5}, {396900, 441000, 29400, 9.0, 10.0}},
      {441000, 44100, 0.5, 0.5, 8, {0, 66150, 132300, 0, 1.5}, {385875, 441000, 110250, 8.75, 10.0}},
      {336017,
       48000,
       2.9,
       1,
       71,
       {0, 144000, 144000, 0, 3},
       {336000, 336017, 17, 7.000000000000006, 7.000354166666667}},
      {441000, 22050, 1.0, 3.0, 4, {0, 198450, 66150, 0, 9.0}, {396900, 441000, 14700, 18.0, 20.0}},
      {80000, 16000, 0, 0.25, 7, {0, 12000, 48000, 0, 0.75}, {72000, 80000, 32000, 4.5, 5.0}},
      {200, 44100, 0, 100, 1, {0, 200, 2, 0, 0.0045351473922902496}, {0, 200, 2, 0, 0.0045351473922902496}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << " Hz, overlap " << c.overlap << ", speed "
                                    << c.speed);
    WindowSettings settings = model_windows();
    settings.overlap_s = c.overlap;
    settings.speed = c.speed;
    const WindowSchedule schedule(c.frames, c.rate, settings);
    ASSERT_EQ(schedule.size(), c.count);
    for (const auto& [got, want] : {std::pair{schedule.at(0), c.first}, {schedule.at(c.count - 1), c.last}}) {
      EXPECT_EQ(got.source_begin, want.source_begin);
      EXPECT_EQ(got.source_end, want.source_end);
      EXPECT_EQ(got.stretched_frames, want.stretched_frames);
      EXPECT_DOUBLE_EQ(got.start_time, want.start_time);
      EXPECT_DOUBLE_EQ(got.end_time, want.end_time);
    }
  }
}

TEST(WindowSchedule, RejectsSettingsAndRecordingsItCannotCut) {
  const auto with = [](double overlap, double speed) {
    WindowSettings s = model_windows();
    s.overlap_s = overlap;
    s.speed = speed;
    return s;
  };
  EXPECT_THROW(WindowSchedule(96000, 32000, with(3.0, 1)), std::invalid_argument);
  EXPECT_THROW(WindowSchedule(96000, 32000, with(-1, 1)), std::invalid_argument);
  EXPECT_THROW(WindowSchedule(96000, 32000, with(0, 0)), std::invalid_argument);
  EXPECT_THROW(WindowSchedule(96000, 32000, with(0, NAN)), std::invalid_argument);
  // Settings that name no window rate or length: the caller's to give.
  EXPECT_THROW(WindowSchedule(96000, 32000, WindowSettings{}), std::invalid_argument);
  EXPECT_THROW(WindowSchedule(96000, 32000, WindowSettings{.sample_rate = 32000}), std::invalid_argument);
  // Faster than one frame per played window: too short to read at all.
  EXPECT_THROW(WindowSchedule(50, 32000, with(0, 100)), ReadError);
  EXPECT_EQ(WindowSchedule(0, 32000, with(0, 1)).size(), 0u);
}

TEST(WindowReader, DecodesEverySupportedFormat) {
  struct Case {
    const char* suffix;
    int format;
    int rate;
    bool lossless;
  };
  const Case cases[] = {
      {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, true},
      {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, true},
      {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, false},
      {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, false},
      {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, false},
      {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 32000, true},
      {"aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 96000, true},
  };
  const ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    // 4.5 s of a 1 kHz tone, the right channel at half the left's level.
    const std::vector<float> tone = sine(c.rate, 4.5, 1000, 0.4f);
    std::vector<float> stereo;
    for (float v : tone) stereo.insert(stereo.end(), {v, 0.5f * v});
    const fs::path path = dir / (std::string("tone.") + c.suffix);
    write_audio(path, c.format, c.rate, 2, stereo);

    WindowReader reader(path, model_windows());
    EXPECT_EQ(reader.source_sample_rate(), c.rate);
    EXPECT_EQ(reader.source_channels(), 2);
    EXPECT_NEAR(reader.duration(), 4.5, 1e-9);
    const std::vector<Window> windows = read_all(path);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].start_time, 3.0);
    EXPECT_NEAR(windows[1].end_time, 4.5, 1e-9);
    for (const Window& w : windows) {
      EXPECT_EQ(w.samples.size(), WINDOW);
      EXPECT_FALSE(w.digital_silence);
    }
    // Mono is the mean of the channels: a tone at 0.3 peak, RMS 0.3/sqrt(2).
    const double expected = 0.3 / std::sqrt(2.0);
    EXPECT_NEAR(rms(windows[0].samples, WINDOW), expected, c.lossless ? 1e-3 : 0.03 * expected);
    // The second window holds 1.5 s of sound, then zero padding.
    EXPECT_NEAR(rms(windows[1].samples, WINDOW / 2 - 2000), expected, c.lossless ? 1e-3 : 0.05 * expected);
    EXPECT_THAT(std::vector<float>(windows[1].samples.begin() + WINDOW / 2, windows[1].samples.end()),
                testing::Each(0.0f));
  }
}

TEST(WindowReader, MixesChannelsToTheirMeanExactly) {
  // At the model's rate nothing is resampled: each sample is the channel mean.
  const ScratchDir dir;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (int channels : {1, 2, 3}) {
    SCOPED_TRACE(channels);
    std::vector<float> frames(96000 * static_cast<std::size_t>(channels));
    for (float& v : frames) v = uniform(random);
    const fs::path path = dir / ("mix" + std::to_string(channels) + ".wav");
    write_audio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32000, channels, frames);
    const std::vector<Window> windows = read_all(path);
    ASSERT_EQ(windows.size(), 1u);
    for (std::size_t i = 0; i < WINDOW; i += 997) {
      float sum = 0;
      for (int c = 0; c < channels; ++c)
        sum += frames[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
      ASSERT_EQ(windows[0].samples[i], sum / static_cast<float>(channels)) << "frame " << i;
    }
  }
}

TEST(WindowReader, FlagsWindowsOfExactZerosDespiteFilterAndPadding) {
  // At 44.1 kHz with a band-pass: sound, 6 s of exact zeros, sound, then a
  // window with one tiny sample and a last short window of zeros.
  const ScratchDir dir;
  const int rate = 44100;
  std::vector<float> signal = sine(rate, 3.0, 2000, 0.5f);
  signal.resize(signal.size() + 6 * rate, 0.0f);
  const std::vector<float> tail = sine(rate, 3.0, 2000, 0.5f);
  signal.insert(signal.end(), tail.begin(), tail.end());
  signal.resize(signal.size() + 3 * rate, 0.0f);
  signal[signal.size() - rate] = 1e-6f;
  signal.resize(signal.size() + rate, 0.0f);
  const fs::path path = dir / "gaps.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 1, signal);

  WindowSettings settings = model_windows();
  settings.bandpass_fmin = 500;
  settings.bandpass_fmax = 9000;
  const std::vector<Window> windows = read_all(path, settings);
  std::vector<bool> silent;
  for (const Window& w : windows) silent.push_back(w.digital_silence);
  EXPECT_THAT(silent, testing::ElementsAre(false, true, true, false, false, true));
  EXPECT_THAT(windows[1].samples, testing::Each(0.0f));
  EXPECT_THAT(windows[5].samples, testing::Each(0.0f));
}

TEST(WindowReader, RecordingWithoutFramesGivesNoWindows) {
  const ScratchDir dir;
  const fs::path path = dir / "empty.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, {});
  EXPECT_TRUE(read_all(path).empty());
}

TEST(WindowReader, UnreadableInputRaisesReadError) {
  const ScratchDir dir;
  const std::vector<float> tone = sine(44100, 8.0, 440, 0.3f);
  const auto make = [&](const std::string& name, int format) {
    const fs::path path = dir / name;
    write_audio(path, format, 44100, 1, tone);
    return path;
  };
  const auto text_file = [&](const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  fs::create_directories(dir / "folder.wav");

  const fs::path flac = make("cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  truncate_to_half(flac);
  const fs::path ogg = make("cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  truncate_to_half(ogg);
  const fs::path bad_header = make("bad_header.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  {
    std::fstream f(bad_header, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.write("JUNKJUNK", 8);  // "WAVEfmt " no more
  }

  for (const fs::path& path : {
           text_file("zero.wav", ""),
           text_file("noise.flac", std::string(5000, '\x5a')),
           bad_header,
           flac,
           ogg,
           dir / "missing.wav",
           dir / "folder.wav",
       }) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_THROW(read_all(path), ReadError);
  }
}

TEST(WindowReader, Mp3WithoutAnAudioFrameSaysItHoldsNoAudio) {
  const ScratchDir dir;
  const auto file = [&](const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  // An ID3v2 header announcing 16 bytes of tag, and nothing after it.
  const std::string id3_only = std::string("ID3\x03\x00\x00\x00\x00\x00\x10", 10) + std::string(16, '\0');
  for (const fs::path& path : {file("zero.mp3", ""), file("text.mp3", "this is not audio at all\n"),
                               file("tag_only.mp3", id3_only), file("noise.MP3", std::string(5000, '\x5a'))}) {
    SCOPED_TRACE(path.filename().string());
    try {
      WindowReader reader(path, model_windows());
      ADD_FAILURE() << "read " << reader.window_count() << " windows";
    } catch (const ReadError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("holds no decodable audio"));
    }
  }
}

TEST(WindowReader, Mp3CutShortIsReadAsFarAsItDecodes) {
  // Its Info frame announces 8 s; half the file is left. Nothing marks the
  // cut, so what decodes is the recording.
  const ScratchDir dir;
  const fs::path whole = dir / "whole.mp3", cut = dir / "cut.mp3";
  write_audio(whole, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, sine(44100, 8.0, 440, 0.3f));
  fs::copy_file(whole, cut);
  truncate_to_half(cut);

  WindowReader reader(cut, model_windows());
  EXPECT_GT(reader.duration(), 3.5);
  EXPECT_LT(reader.duration(), 4.5);
  const std::vector<Window> windows = read_all(cut);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows.back().end_time, reader.duration());
  EXPECT_EQ(windows[0].samples, read_all(whole)[0].samples);
}

TEST(WindowReader, TruncatedWavReadsTheFramesThatArePresent) {
  // Like the Python library: the header's length is corrected to the file's.
  const ScratchDir dir;
  const fs::path path = dir / "cut.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, sine(32000, 9.0, 440, 0.3f));
  truncate_to_half(path);
  const std::vector<Window> windows = read_all(path);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_NEAR(windows.back().end_time, 4.5, 1e-3);
}

TEST(WindowReader, RejectsBandsOutsideTheFullBand) {
  const ScratchDir dir;
  const fs::path path = dir / "tone.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, sine(32000, 1.0, 440, 0.3f));
  for (const auto& [fmin, fmax] : {std::pair{5000.0, 5000.0}, {6000.0, 5000.0}, {0.0, 16000.0}, {-1.0, 9000.0}}) {
    WindowSettings settings = model_windows();
    settings.bandpass_fmin = fmin;
    settings.bandpass_fmax = fmax;
    EXPECT_THROW(WindowReader(path, settings), std::invalid_argument) << fmin << ".." << fmax;
  }
}

TEST(WindowReader, ReadersOnSeparateThreadsAgree) {
  // Each reader plans its own transforms; planning is shared library state.
  const ScratchDir dir;
  const fs::path path = dir / "tone.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, sine(44100, 10.3, 3000, 0.3f));
  WindowSettings settings = model_windows();
  settings.bandpass_fmin = 1000;
  const std::vector<Window> expected = read_all(path, settings);
  std::vector<std::vector<Window>> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = read_all(path, settings); });
  }
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) EXPECT_EQ(result[i].samples, expected[i].samples);
  }
}

namespace {

// Live heap bytes, sampled between windows. Zero where the allocator doesn't
// report (e.g. under AddressSanitizer).
std::size_t live_heap() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A 16-bit mono WAV of `frames` frames whose data is a hole in a sparse file.
fs::path sparse_wav(const fs::path& path, std::int64_t frames, int rate) {
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 1, {});
  const auto data_bytes = static_cast<std::uint32_t>(frames * 2);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::uint32_t riff = 36 + data_bytes;
  f.seekp(4);
  f.write(reinterpret_cast<const char*>(&riff), 4);
  f.seekp(40);
  f.write(reinterpret_cast<const char*>(&data_bytes), 4);
  f.close();
  fs::resize_file(path, 44 + data_bytes);
  return path;
}

std::size_t peak_heap_while_reading(const fs::path& path, std::size_t& windows) {
  WindowReader reader(path, model_windows());
  Window window{};
  std::size_t peak = 0;
  windows = 0;
  while (reader.next(window)) {
    peak = std::max(peak, live_heap());
    ++windows;
  }
  return peak;
}

}  // namespace

TEST(WindowReader, MemoryDoesNotGrowWithTheRecordingsLength) {
  if (live_heap() == 0) GTEST_SKIP() << "the allocator reports no heap figures";
  const ScratchDir dir;
  const int rate = 48000;  // resampled, so the transforms' buffers are in use
  const fs::path short_file = sparse_wav(dir / "short.wav", std::int64_t{30} * rate, rate);
  const fs::path long_file = sparse_wav(dir / "long.wav", std::int64_t{1200} * rate, rate);
  ASSERT_EQ(WindowReader(long_file, model_windows()).duration(), 1200.0);

  std::size_t short_windows = 0, long_windows = 0;
  const std::size_t short_peak = peak_heap_while_reading(short_file, short_windows);
  const std::size_t long_peak = peak_heap_while_reading(long_file, long_windows);
  EXPECT_EQ(short_windows, 10u);
  EXPECT_EQ(long_windows, 400u);
  // The long file holds 115 MB of samples; the reader keeps one window's worth.
  EXPECT_LT(long_peak, short_peak + 256 * 1024) << "short " << short_peak << ", long " << long_peak;
}

// Headers that claim what no recording holds. A claim may only be believed as
// far as the file bears it out: each file here is read or refused with a
// ReadError, and no buffer is sized by the claim alone.
namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) {
  return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v & 0xFFFF));
}

// A 16-bit PCM WAV whose header says what it is told to, and `data` after it.
std::string wav_bytes(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_size, const std::string& data) {
  const std::uint32_t block = 2u * channels;
  return "RIFF" + le32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) +
         le16(channels) + le32(rate) + le32(rate * block) + le16(static_cast<std::uint16_t>(block)) + le16(16) +
         "data" + le32(data_size) + data;
}

// An 80-bit IEEE extended number, AIFF's sample rate: sign and exponent, then
// a 64-bit mantissa with its integer bit.
std::string extended(std::uint16_t exponent, std::uint64_t mantissa) {
  std::string out = be16(exponent);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((mantissa >> shift) & 0xFF);
  return out;
}
std::string extended_of(std::uint64_t integer) {
  if (integer == 0) return extended(0, 0);
  int top = 63;
  while (!(integer >> top)) --top;
  return extended(static_cast<std::uint16_t>(16383 + top), integer << (63 - top));
}

std::string aiff_bytes(std::uint16_t channels, std::uint32_t frames, const std::string& rate, const std::string& data) {
  const std::string comm = "COMM" + be32(18) + be16(channels) + be32(frames) + be16(16) + rate;
  const std::string ssnd = "SSND" + be32(static_cast<std::uint32_t>(8 + data.size())) + be32(0) + be32(0) + data;
  return "FORM" + be32(static_cast<std::uint32_t>(4 + comm.size() + ssnd.size())) + "AIFF" + comm + ssnd;
}

// A real file's bytes with `patch` applied to them.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FLAC's STREAMINFO, right after "fLaC" and its block header: 20 bits of rate,
// 3 of channels - 1, 5 of bits - 1, 36 of total samples, from byte 18 on.
std::string flac_with(std::string bytes, std::uint32_t rate, std::uint64_t total) {
  auto at = [&](std::size_t i) -> unsigned char& { return reinterpret_cast<unsigned char&>(bytes[i]); };
  at(18) = static_cast<unsigned char>(rate >> 12);
  at(19) = static_cast<unsigned char>(rate >> 4);
  at(20) = static_cast<unsigned char>(((rate & 0xF) << 4) | (at(20) & 0x0F));
  at(21) = static_cast<unsigned char>((at(21) & 0xF0) | ((total >> 32) & 0x0F));
  for (int k = 0; k < 4; ++k) at(22 + k) = static_cast<unsigned char>(total >> (24 - 8 * k));
  return bytes;
}

// The frame count of an MP3's Xing or Info frame set to `frames`.
std::string mp3_claiming(std::string bytes, std::uint32_t frames) {
  std::size_t tag = bytes.find("Info");
  if (tag == std::string::npos) tag = bytes.find("Xing");
  if (tag == std::string::npos || !(bytes[tag + 7] & 1)) return {};
  bytes.replace(tag + 8, 4, be32(frames));
  return bytes;
}

// The most memory glibc has held in mmap()ed blocks at once since the process
// began, from malloc_stats() (it prints to standard error only). Every block
// of 32 MB or more is mmap()ed, whoever allocates it (libsndfile and
// libmpg123 included), so a buffer sized by a header's claim shows here.
// Zero when the allocator is not glibc's (AddressSanitizer's, say).
std::size_t peak_mmapped_bytes() {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  std::FILE* capture = std::tmpfile();
  if (saved < 0 || capture == nullptr) return 0;
  ::dup2(::fileno(capture), STDERR_FILENO);
  malloc_stats();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::rewind(capture);
  std::string text;
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  const std::size_t at = text.find("max mmap bytes");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::stoull(text.substr(text.find('=', at) + 1)));
}

}  // namespace

TEST(WindowReader, HostileHeadersAreReadAsFarAsTheFileHoldsOrRefused) {
  const ScratchDir dir;
  const std::string two_frames = le16(0x1000) + le16(0x2000);
  // Real files to patch: 441 frames of FLAC (147 windows at 1 Hz), 2 s of MP3.
  const fs::path flac = dir / "real.flac", mp3 = dir / "real.mp3";
  write_audio(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, sine(44100, 0.01, 440, 0.3f));
  write_audio(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, sine(44100, 2.0, 440, 0.3f));
  const std::string flac_real = read_bytes(flac), mp3_real = read_bytes(mp3);
  const std::string id3_huge = std::string("ID3\x04\x00\x00\x7F\x7F\x7F\x7F", 10);  // 256 MB of tag, announced

  const std::size_t peak_before = peak_mmapped_bytes();
  constexpr int REFUSED = -1;
  struct Case {
    const char* name;
    std::string bytes;
    int windows;  // REFUSED: a ReadError
  };
  const Case cases[] = {
      // The 46-byte file of the report: 2^31 - 1 Hz.
      {"min_rate.wav", wav_bytes(1, 0x7FFFFFFF, 2, le16(0x1000)), REFUSED},
      {"rate_0.wav", wav_bytes(1, 0, 4, two_frames), REFUSED},
      {"rate_1.wav", wav_bytes(1, 1, 4, two_frames), 1},
      {"rate_2e9.wav", wav_bytes(1, 2'000'000'000, 4, two_frames), REFUSED},
      {"rate_1MHz.wav", wav_bytes(1, 1'000'000, 4, two_frames), 1},
      {"rate_1MHz_and_1.wav", wav_bytes(1, 1'000'001, 4, two_frames), REFUSED},
      {"channels_0.wav", wav_bytes(0, 32000, 4, two_frames), REFUSED},
      {"channels_65535.wav", wav_bytes(65535, 32000, 4, two_frames), REFUSED},
      {"channels_1024.wav", wav_bytes(1024, 32000, 2048, std::string(2048, '\x01')), 1},
      {"data_beyond_file.wav", wav_bytes(1, 32000, 0xFFFFFFF0, two_frames), 1},
      // libsndfile takes a zero rate in AIFF for 1 Hz.
      {"rate_0.aiff", aiff_bytes(1, 2, extended_of(0), two_frames), 1},
      {"rate_1.aiff", aiff_bytes(1, 2, extended_of(1), two_frames), 1},
      {"rate_2^31-1.aiff", aiff_bytes(1, 2, extended_of(0x7FFFFFFF), two_frames), REFUSED},
      {"rate_2^64.aiff", aiff_bytes(1, 2, extended(16383 + 64, std::uint64_t{1} << 63), two_frames), REFUSED},
      {"rate_infinite.aiff", aiff_bytes(1, 2, extended(0x7FFF, std::uint64_t{1} << 63), two_frames), REFUSED},
      {"rate_negative.aiff", aiff_bytes(1, 2, extended(0x8000 | (16383 + 15), std::uint64_t{1} << 63), two_frames),
       REFUSED},
      {"channels_0.aiff", aiff_bytes(0, 2, extended_of(32000), two_frames), REFUSED},
      {"channels_65535.aiff", aiff_bytes(65535, 2, extended_of(32000), two_frames), REFUSED},
      {"frames_beyond_file.aiff", aiff_bytes(1, 0xFFFFFFFF, extended_of(32000), two_frames), 1},
      {"rate_0.flac", flac_with(flac_real, 0, 441), REFUSED},
      {"rate_1.flac", flac_with(flac_real, 1, 441), 147},
      {"rate_2^20-1.flac", flac_with(flac_real, (1 << 20) - 1, 441), REFUSED},
      {"frames_beyond_file.flac", flac_with(flac_real, 44100, (std::uint64_t{1} << 36) - 1), REFUSED},
      {"frames_beyond_file_at_1_Hz.flac", flac_with(flac_real, 1, (std::uint64_t{1} << 36) - 1), REFUSED},
      {"frames_beyond_file.mp3", mp3_claiming(mp3_real, 0xFFFFFFFF), 1},
      // The tag announces more than the whole file: no audio follows it.
      {"tag_beyond_file.mp3", id3_huge + mp3_real, REFUSED},
      {"tag_alone.mp3", id3_huge, REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const fs::path path = dir / c.name;
    std::ofstream(path, std::ios::binary) << c.bytes;
    int windows = 0;
    try {
      windows = static_cast<int>(read_all(path).size());
    } catch (const ReadError& e) {
      windows = REFUSED;
    }
    EXPECT_EQ(windows, c.windows);
  }
  if (peak_mmapped_bytes() != 0) {
    EXPECT_LE(peak_mmapped_bytes(), std::max(peak_before, std::size_t{64} << 20)) << "memory as large as a claim";
  }
}
