/*
 * Picks detections per species and cuts each from its recording into a mono float WAV file.
 * ClipPicker takes the rows of one recording at a time and keeps the most confident; write_clips
 * then regroups the chosen ones by recording, so that each recording is decoded once, front to
 * back. A candidate refers to its recording by index, so the indexes given to add() must match the
 * list given to write_clips. A failure in one recording is noted in the outcome and the others go
 * on.
 */
#include "bn3_export/clips.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>

#include "bn3_export/number_text.hpp"
#include "bn3_shared/fixed_point.hpp"
#include "bn3_shared/inputs.hpp"
#include "model_library/audio/audio.hpp"
#include "model_library/audio/decoder.hpp"

namespace korvel::bn3_export {

namespace {

namespace fs = std::filesystem;

// The limit common Linux file systems set on one path component, counted in bytes and not in
// characters.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::int64_t SKIP_BLOCK = 1 << 16;

// Recording and row break ties in confidence, so no two candidates rank equal and the same input
// always selects the same clips.
bool better(const ClipCandidate& a, const ClipCandidate& b) {
  if (a.detection.confidence != b.detection.confidence) return a.detection.confidence > b.detection.confidence;
  return std::pair(a.recording, a.row) < std::pair(b.recording, b.row);
}

// `text` cut to at most `bytes`, never inside a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t bytes) {
  // Byte `end` is the first one dropped. While it is a continuation byte the cut would split a
  // character, so it moves back: "aé" is three bytes, and cut to two it becomes "a".
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Replaces slashes, control characters and DEL, which would split the path or garble a listing.
// Bytes of 0x80 and above are kept, so UTF-8 names survive. An empty name, "." and ".." get a
// leading underscore, because they can't name a new file.
std::string safe_name(std::string text) {
  for (char& c : text) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  if (text.empty() || text == "." || text == "..") text = "_" + text;
  return text;
}

// A WAV file in memory: libsndfile writes through these callbacks.
struct MemoryFile {
  std::string bytes;
  sf_count_t position = 0;
};

sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
// A position before the start is clamped to 0. One past the end is allowed, and a later write
// fills the gap with zero bytes.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->position : memory_length(user);
  file->position = std::max<sf_count_t>(0, base + offset);
  return file->position;
}
// Gives fewer bytes than asked near the end, and 0 at or past it.
sf_count_t memory_read(void* into, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t available = std::max<sf_count_t>(0, memory_length(user) - file->position);
  const sf_count_t n = std::min(count, available);
  std::memcpy(into, file->bytes.data() + file->position, static_cast<std::size_t>(n));
  file->position += n;
  return n;
}
// Overwrites in place and grows the buffer only when the write ends past it. libsndfile needs this
// to go back and fill in the header's sizes after the samples.
sf_count_t memory_write(const void* from, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto end = static_cast<std::size_t>(file->position + count);
  if (file->bytes.size() < end) file->bytes.resize(end);
  std::memcpy(file->bytes.data() + file->position, from, static_cast<std::size_t>(count));
  file->position += count;
  return count;
}
sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// Encodes the whole clip in memory, so that the file on disk can be written in one atomic step.
std::string wav_bytes(const std::vector<float>& samples, int rate) {
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  MemoryFile file;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* wav = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  if (wav == nullptr) throw std::runtime_error(std::string("cannot make a WAV file: ") + sf_strerror(nullptr));
  // The PEAK chunk carries the time it was written: without it, the same
  // clip is the same bytes on every run.
  sf_command(wav, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const auto count = static_cast<sf_count_t>(samples.size());
  // The result is kept until after sf_close, so the handle is released on success and on failure
  // alike.
  const bool whole = sf_writef_float(wav, samples.data(), count) == count;
  // Closing completes the header, so `file.bytes` must not be taken before this.
  sf_close(wav);
  if (!whole) throw std::runtime_error("cannot make a WAV file of the clip");
  return std::move(file.bytes);
}

// `candidate` points into the map handed to write_clips, which must stay unchanged while spans
// exist. The frame numbers stay 0 until the recording is open and its sample rate known.
struct Span {
  std::int64_t first = 0, end = 0;  // frames [first, end)
  const ClipCandidate* candidate = nullptr;
  fs::path target;
};

// Reads a recording front to back, keeping only the frames the next spans
// need.
class SpanReader {
 public:
  explicit SpanReader(const fs::path& path) : decoder_(path) {}
  audio::MonoDecoder& decoder() { return decoder_; }

  // Spans must be asked for in order of `first`, since dropped frames can't be read again. After
  // span(100, 300), span(200, 400) drops frames 100-199, keeps 200-299, decodes only 300-399 and
  // returns all 200.
  std::vector<float> span(std::int64_t first, std::int64_t end) {
    if (buffer_start_ < first) {
      // Limited to what is buffered: if the next span starts beyond it, the buffer is emptied and
      // the loop below skips the rest of the gap.
      const auto drop = std::min<std::int64_t>(first - buffer_start_, static_cast<std::int64_t>(buffer_.size()));
      buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
      buffer_start_ += drop;
    }
    std::vector<float> skipped;
    // Unneeded frames are decoded in blocks and thrown away, so a long gap between detections
    // costs little memory.
    while (buffer_.empty() && buffer_start_ < first) {
      skipped.clear();
      const std::int64_t n = std::min(SKIP_BLOCK, first - buffer_start_);
      decoder_.read(n, skipped);
      buffer_start_ += n;
    }
    const std::int64_t have = buffer_start_ + static_cast<std::int64_t>(buffer_.size());
    if (end > have) decoder_.read(end - have, buffer_);
    return {buffer_.begin() + (first - buffer_start_), buffer_.begin() + (end - buffer_start_)};
  }

 private:
  audio::MonoDecoder decoder_;
  std::vector<float> buffer_;  // frames from buffer_start_ on
  std::int64_t buffer_start_ = 0;
};

// Clamped before the conversion: a padding of 1e300 s means the whole
// recording, and no frame count reaches past what an int64 holds.
std::int64_t frame_at(double seconds, int rate, std::int64_t frames) {
  // At 48000 Hz, 2.5 s is frame 120000. Negative times, as padding gives near the start, become 0,
  // and so does NaN, because the test below is negated.
  const double frame = std::round(seconds * rate);
  if (!(frame > 0)) return 0;
  return frame >= static_cast<double>(frames) ? frames : static_cast<std::int64_t>(frame);
}

}  // namespace

void ClipPicker::add(const std::vector<Detection>& rows, std::size_t recording) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Detection& d = rows[r];
    if (request_.min_conf && d.confidence < *request_.min_conf) continue;
    // Keyed by both names, so rows that share only one of them are ranked apart.
    std::vector<ClipCandidate>& kept = kept_[{d.scientific, d.common}];
    kept.push_back({recording, r, d});
    // Trimmed now and then, so that memory stays within twice `top`.
    if (request_.top && kept.size() >= 2 * static_cast<std::size_t>(*request_.top)) {
      const auto top = static_cast<std::ptrdiff_t>(*request_.top);
      // Puts the best `top` first, in no particular order, and the rest are dropped. With a top of
      // 3 this runs at 6 candidates. A dropped one already has 3 better ahead of it, so it could
      // never be chosen later.
      std::nth_element(kept.begin(), kept.begin() + top - 1, kept.end(), better);
      kept.resize(static_cast<std::size_t>(top));
    }
  }
}

// Works on a copy, so more recordings may be added afterwards. add() may leave up to twice `top`
// less one, unsorted, hence the sort and the final cut.
std::map<SpeciesName, std::vector<ClipCandidate>> ClipPicker::chosen() const {
  auto chosen = kept_;
  for (auto& [species, kept] : chosen) {
    std::ranges::sort(kept, better);
    if (request_.top && kept.size() > static_cast<std::size_t>(*request_.top))
      kept.resize(static_cast<std::size_t>(*request_.top));
  }
  return chosen;
}

std::string species_folder_name(const SpeciesName& species) {
  return cut_utf8(safe_name(species.first + "_" + species.second), NAME_MAX_BYTES);
}

// Only the recording's stem is shortened, so start time, confidence and extension stay whole: a
// tail of 16 bytes leaves 239 for the stem.
std::string clip_file_name(const fs::path& recording, const Detection& detection) {
  const std::string tail =
      "_" + python_float_text(detection.start) + "s_" + bn3::fixed_point(detection.confidence, 4) + ".wav";
  const std::string stem(bn3::name_stem(recording.filename().string()));
  return cut_utf8(safe_name(stem), NAME_MAX_BYTES - tail.size()) + tail;
}

ClipOutcome write_clips(const std::map<SpeciesName, std::vector<ClipCandidate>>& chosen,
                        const std::vector<MatchedRecording>& recordings, const ClipRequest& request,
                        common::StaleSweep& sweep, common::FolderSync& synced) {
  ClipOutcome outcome;
  std::map<std::size_t, std::vector<Span>> by_recording;
  // Shared by all species, because cleaning and cutting can turn two different species into the
  // same folder name.
  std::set<fs::path> names;
  for (const auto& [species, candidates] : chosen) {
    const fs::path folder = request.folder / species_folder_name(species);
    for (const ClipCandidate& candidate : candidates) {
      fs::path target = folder / clip_file_name(recordings[candidate.recording].path, candidate.detection);
      // Two equal rows of one recording get two names.
      for (int k = 2; !names.insert(target).second; ++k)
        target.replace_filename(target.stem().string() + "-" + std::to_string(k) + ".wav");
      by_recording[candidate.recording].push_back({0, 0, &candidate, target});
    }
  }
  // The try block covers one recording. An error gives up its remaining clips, but those already
  // written stay and stay counted.
  for (auto& [index, spans] : by_recording) {
    const MatchedRecording& recording = recordings[index];
    try {
      SpanReader reader(recording.path);
      const int rate = reader.decoder().sample_rate();
      const std::int64_t frames = reader.decoder().frames();
      for (Span& span : spans) {
        span.first = frame_at(span.candidate->detection.start - request.padding, rate, frames);
        span.end = frame_at(span.candidate->detection.end + request.padding, rate, frames);
      }
      // SpanReader can only move forward, while the spans arrive grouped by species.
      std::ranges::sort(spans, [](const Span& a, const Span& b) { return a.first < b.first; });
      for (const Span& span : spans) {
        // Happens when both ends clamp to the recording's length: in a recording of 10 s, a
        // detection at 12-15 s without padding starts and ends at the last frame.
        if (span.end <= span.first) {
          outcome.problems.push_back("No clip of " + recording.path.string() + " at " +
                                     span.candidate->detection.start_text +
                                     " s: the detection lies beyond the recording's end");
          continue;
        }
        const std::string wav = wav_bytes(reader.span(span.first, span.end), rate);
        std::error_code ec;
        // Made only once a clip's audio has been read and encoded, so a recording that can't be
        // read leaves no empty species folder.
        fs::create_directories(span.target.parent_path(), ec);
        if (ec) throw fs::filesystem_error("cannot create a folder", span.target.parent_path(), ec);
        common::write_file_atomically(span.target, wav, sweep, synced);
        ++outcome.written;
      }
    } catch (const audio::ReadError& e) {
      outcome.problems.push_back("Could not read " + recording.path.string() + " for its clips: " + e.what());
    } catch (const std::exception& e) {
      outcome.problems.push_back(std::string("Clips of ") + recording.path.string() + ": " + e.what());
    }
  }
  return outcome;
}

}  // namespace korvel::bn3_export
