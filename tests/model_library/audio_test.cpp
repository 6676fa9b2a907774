// The audio layer: window schedule, decoding of every supported format, mono
// mix, digital silence, read errors and memory that doesn't grow with length.
#include <malloc.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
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

#include "audio/audio.hpp"
#include "audio/schedule.hpp"

namespace fs = std::filesystem;
using korvel::audio::ReadError;
using korvel::audio::Window;
using korvel::audio::WindowReader;
using korvel::audio::WindowSchedule;
using korvel::audio::WindowSettings;
using korvel::audio::WindowSpan;

namespace {

constexpr std::size_t kWindow = 96000;

class TempDir {
 public:
  TempDir() {
    path_ = fs::path(testing::TempDir()) /
            ("korvel_audio_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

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

std::vector<Window> read_all(const fs::path& path, const WindowSettings& settings = {}) {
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
    WindowSettings settings;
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
    WindowSettings s;
    s.overlap_s = overlap;
    s.speed = speed;
    return s;
  };
  EXPECT_THROW(WindowSchedule(96000, 32000, with(3.0, 1)), std::invalid_argument);
  EXPECT_THROW(WindowSchedule(96000, 32000, with(-1, 1)), std::invalid_argument);
  EXPECT_THROW(WindowSchedule(96000, 32000, with(0, 0)), std::invalid_argument);
  EXPECT_THROW(WindowSchedule(96000, 32000, with(0, NAN)), std::invalid_argument);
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
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    // 4.5 s of a 1 kHz tone, the right channel at half the left's level.
    const std::vector<float> tone = sine(c.rate, 4.5, 1000, 0.4f);
    std::vector<float> stereo;
    for (float v : tone) stereo.insert(stereo.end(), {v, 0.5f * v});
    const fs::path path = dir / (std::string("tone.") + c.suffix);
    write_audio(path, c.format, c.rate, 2, stereo);

    WindowReader reader(path, {});
    EXPECT_EQ(reader.source_sample_rate(), c.rate);
    EXPECT_EQ(reader.source_channels(), 2);
    EXPECT_NEAR(reader.duration(), 4.5, 1e-9);
    const std::vector<Window> windows = read_all(path);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].start_time, 3.0);
    EXPECT_NEAR(windows[1].end_time, 4.5, 1e-9);
    for (const Window& w : windows) {
      EXPECT_EQ(w.samples.size(), kWindow);
      EXPECT_FALSE(w.digital_silence);
    }
    // Mono is the mean of the channels: a tone at 0.3 peak, RMS 0.3/sqrt(2).
    const double expected = 0.3 / std::sqrt(2.0);
    EXPECT_NEAR(rms(windows[0].samples, kWindow), expected, c.lossless ? 1e-3 : 0.03 * expected);
    // The second window holds 1.5 s of sound, then zero padding.
    EXPECT_NEAR(rms(windows[1].samples, kWindow / 2 - 2000), expected, c.lossless ? 1e-3 : 0.05 * expected);
    EXPECT_THAT(std::vector<float>(windows[1].samples.begin() + kWindow / 2, windows[1].samples.end()),
                testing::Each(0.0f));
  }
}

TEST(WindowReader, MixesChannelsToTheirMeanExactly) {
  // At the model's rate nothing is resampled: each sample is the channel mean.
  TempDir dir;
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
    for (std::size_t i = 0; i < kWindow; i += 997) {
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
  TempDir dir;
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

  WindowSettings settings;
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
  TempDir dir;
  const fs::path path = dir / "empty.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, {});
  EXPECT_TRUE(read_all(path).empty());
}

TEST(WindowReader, UnreadableInputRaisesReadError) {
  TempDir dir;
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
  TempDir dir;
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
      WindowReader reader(path, {});
      ADD_FAILURE() << "read " << reader.window_count() << " windows";
    } catch (const ReadError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("holds no decodable audio"));
    }
  }
}

TEST(WindowReader, Mp3CutShortIsReadAsFarAsItDecodes) {
  // Its Info frame announces 8 s; half the file is left. Nothing marks the
  // cut, so what decodes is the recording.
  TempDir dir;
  const fs::path whole = dir / "whole.mp3", cut = dir / "cut.mp3";
  write_audio(whole, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1, sine(44100, 8.0, 440, 0.3f));
  fs::copy_file(whole, cut);
  truncate_to_half(cut);

  WindowReader reader(cut, {});
  EXPECT_GT(reader.duration(), 3.5);
  EXPECT_LT(reader.duration(), 4.5);
  const std::vector<Window> windows = read_all(cut);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows.back().end_time, reader.duration());
  EXPECT_EQ(windows[0].samples, read_all(whole)[0].samples);
}

TEST(WindowReader, TruncatedWavReadsTheFramesThatArePresent) {
  // Like the Python library: the header's length is corrected to the file's.
  TempDir dir;
  const fs::path path = dir / "cut.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, sine(32000, 9.0, 440, 0.3f));
  truncate_to_half(path);
  const std::vector<Window> windows = read_all(path);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_NEAR(windows.back().end_time, 4.5, 1e-3);
}

TEST(WindowReader, RejectsBandsOutsideTheFullBand) {
  TempDir dir;
  const fs::path path = dir / "tone.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32000, 1, sine(32000, 1.0, 440, 0.3f));
  for (const auto& [fmin, fmax] : {std::pair{5000.0, 5000.0}, {6000.0, 5000.0}, {0.0, 16000.0}, {-1.0, 9000.0}}) {
    WindowSettings settings;
    settings.bandpass_fmin = fmin;
    settings.bandpass_fmax = fmax;
    EXPECT_THROW(WindowReader(path, settings), std::invalid_argument) << fmin << ".." << fmax;
  }
}

TEST(WindowReader, ReadersOnSeparateThreadsAgree) {
  // Each reader plans its own transforms; planning is shared library state.
  TempDir dir;
  const fs::path path = dir / "tone.wav";
  write_audio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, sine(44100, 10.3, 3000, 0.3f));
  WindowSettings settings;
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
  WindowReader reader(path, {});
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
  TempDir dir;
  const int rate = 48000;  // resampled, so the transforms' buffers are in use
  const fs::path short_file = sparse_wav(dir / "short.wav", std::int64_t{30} * rate, rate);
  const fs::path long_file = sparse_wav(dir / "long.wav", std::int64_t{1200} * rate, rate);
  ASSERT_EQ(WindowReader(long_file, {}).duration(), 1200.0);

  std::size_t short_windows = 0, long_windows = 0;
  const std::size_t short_peak = peak_heap_while_reading(short_file, short_windows);
  const std::size_t long_peak = peak_heap_while_reading(long_file, long_windows);
  EXPECT_EQ(short_windows, 10u);
  EXPECT_EQ(long_windows, 400u);
  // The long file holds 115 MB of samples; the reader keeps one window's worth.
  EXPECT_LT(long_peak, short_peak + 256 * 1024) << "short " << short_peak << ", long " << long_peak;
}
