// MPEG audio through libmpg123, with the length that actually decodes.
#include <mpg123.h>

#include <string>
#include <vector>

#include "model_library/audio/audio.hpp"
#include "model_library/audio/frame_source.hpp"

namespace korvel::audio {

namespace {

struct HandleDeleter {
  void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

struct Format {
  long rate = 0;
  int channels = 0;
};

// Opens `path` decoding to 32-bit float at the stream's own rate and channel
// count, trimming encoder delay and padding where an Info tag gives them and
// ending at a change of stream format (libsndfile decodes the same way, so a
// well-formed MP3 gives the same samples through either). `ignore_length`
// makes libmpg123 disregard any length the stream announces.
Handle open_stream(const std::filesystem::path& path, Format& format, bool ignore_length = false) {
  int error = MPG123_OK;
  Handle h(mpg123_new(nullptr, &error));
  if (!h) throw ReadError("could not start the MPEG decoder: " + std::string(mpg123_plain_strerror(error)));
  // ID3v2 tags are skipped, not parsed: we use none of them, and parsing one
  // allocates the size its header announces (up to 256 MB) before reading it.
  long flags = MPG123_FORCE_FLOAT | MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN | MPG123_QUIET | MPG123_SKIP_ID3V2;
  if (ignore_length) flags |= MPG123_IGNORE_STREAMLENGTH;
  if (mpg123_param(h.get(), MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0) != MPG123_OK ||
      mpg123_param(h.get(), MPG123_ADD_FLAGS, flags, 0) != MPG123_OK)
    throw ReadError("could not set up the MPEG decoder: " + std::string(mpg123_strerror(h.get())));
  if (mpg123_open(h.get(), path.c_str()) != MPG123_OK)
    throw ReadError("could not open " + path.string() + ": " + mpg123_strerror(h.get()));
  int encoding = 0;
  const int status = mpg123_getformat(h.get(), &format.rate, &format.channels, &encoding);
  if (status == MPG123_DONE || status == MPG123_NEED_MORE)
    throw ReadError(path.string() + " holds no decodable audio: no MPEG audio frame found");
  if (status != MPG123_OK) throw ReadError(path.string() + " holds no decodable audio: " + mpg123_strerror(h.get()));
  if (encoding != MPG123_ENC_FLOAT_32 || format.rate <= 0 || format.channels <= 0)
    throw ReadError(path.string() + ": the MPEG decoder gives no 32-bit float output");
  return h;
}

// Decodes up to `frames` frames into `out`; 0 at the end of the stream.
std::int64_t decode(mpg123_handle* h, const Format& format, float* out, std::int64_t frames) {
  const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(format.channels);
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  const std::size_t want = static_cast<std::size_t>(frames) * frame_bytes;
  std::size_t have = 0;
  while (have < want) {
    std::size_t got = 0;
    const int status = mpg123_read(h, bytes + have, want - have, &got);
    have += got;
    if (status == MPG123_DONE) break;
    if (status == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(h, &rate, &channels, &encoding);
      if (rate != format.rate || channels != format.channels || encoding != MPG123_ENC_FLOAT_32)
        throw ReadError("the MPEG stream changes its format partway");
      continue;
    }
    if (status != MPG123_OK) throw ReadError(mpg123_strerror(h));
  }
  // Whole frames only: libmpg123 never splits one, but don't count on it.
  return static_cast<std::int64_t>(have / frame_bytes);
}

// The frames that decode from `path`, by decoding them all. Only for streams
// whose announced length turned out wrong in a way a header scan can't fix.
std::int64_t count_decoded_frames(const std::filesystem::path& path) {
  Format format;
  const Handle h = open_stream(path, format);
  std::vector<float> block(4096 * static_cast<std::size_t>(format.channels));
  std::int64_t total = 0;
  try {
    while (const std::int64_t got = decode(h.get(), format, block.data(), 4096)) total += got;
  } catch (const ReadError& e) {
    throw ReadError(path.string() + ": " + e.what());
  }
  return total;
}

// The number of frames the decoder gives for `h`, freshly opened on `path`.
//
// An MP3 without an Info (Xing/LAME) frame doesn't say how long it is, and
// libmpg123 then guesses from the file size, far off for VBR files or tagged
// ones. A scan of the frame headers, without decoding, counts exactly; it is
// made on a second handle that ignores announced lengths, so that it counts
// every frame and leaves `h` untouched (a scan on `h` would switch off the
// trimming of encoder delay for a file cut short after its Info frame).
//
// - Nothing announced: every frame decodes untrimmed, so the scan's count is
//   the length.
// - An Info frame whose frame count the scan confirms: its trimmed length is
//   exact.
// - An announced length the scan contradicts (a file cut short or appended
//   to, an ID3 length that is off): which frames are trimmed only a decode
//   shows, so count what decodes. Damaged files only; it costs a decode.
std::int64_t decoded_length(mpg123_handle* h, const std::filesystem::path& path) {
  Format format;
  const Handle scan = open_stream(path, format, /*ignore_length=*/true);
  const off_t guessed = mpg123_length(scan.get());
  if (mpg123_scan(scan.get()) != MPG123_OK)
    throw ReadError("could not scan " + path.string() + ": " + mpg123_strerror(scan.get()));
  const off_t counted = mpg123_length(scan.get());
  const off_t announced = mpg123_length(h);
  if (counted < 0 || announced < 0) throw ReadError(path.string() + ": the MPEG decoder gives no length");
  if (announced == guessed) return counted;
  if (mpg123_framelength(scan.get()) == mpg123_framelength(h)) return announced;
  return count_decoded_frames(path);
}

class MpegSource final : public FrameSource {
 public:
  explicit MpegSource(const std::filesystem::path& path) {
    handle_ = open_stream(path, format_);
    sample_rate_ = static_cast<int>(format_.rate);
    channels_ = format_.channels;
    frames_ = decoded_length(handle_.get(), path);
  }

  std::int64_t read(std::span<float> interleaved) override {
    const auto frames = static_cast<std::int64_t>(interleaved.size()) / channels_;
    return decode(handle_.get(), format_, interleaved.data(), frames);
  }

 private:
  Format format_;
  Handle handle_;
};

}  // namespace

std::unique_ptr<FrameSource> open_mpeg(const std::filesystem::path& path) { return std::make_unique<MpegSource>(path); }

}  // namespace korvel::audio
