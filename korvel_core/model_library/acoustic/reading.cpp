#include "model_library/acoustic/reading.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

#include "model_library/acoustic/rules.hpp"

namespace korvel::model::acoustic {
namespace {

// How long a reader waits for a file descriptor (other parts of the process,
// such as a caller publishing results, free theirs) before the run fails.
constexpr auto kDescriptorWait = std::chrono::seconds(30);
constexpr auto kDescriptorPause = std::chrono::milliseconds(50);

// EMFILE or ENFILE when `path` can't be opened for want of a descriptor now,
// else 0: a decoder's failure to open then tells nothing about the file.
// Never blocks: opened plainly, a FIFO under the name would wait for a
// writer for ever.
int descriptor_shortage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

}  // namespace

audio::WindowSettings window_settings(const AcousticSettings& settings) {
  audio::WindowSettings ws;
  ws.sample_rate = SAMPLE_RATE;
  ws.window_s = WINDOW_SECONDS;
  ws.overlap_s = settings.overlap_duration_s;
  ws.speed = settings.speed;
  ws.bandpass_fmin = settings.bandpass_fmin;
  ws.bandpass_fmax = settings.bandpass_fmax;
  ws.full_band_fmin = MODEL_FMIN;
  ws.full_band_fmax = MODEL_FMAX;
  return ws;
}

std::optional<audio::WindowReader> open_recording(const std::string& path, const audio::WindowSettings& settings,
                                                  std::optional<std::string>& failure,
                                                  const std::function<bool(std::chrono::milliseconds)>& pause) {
  const auto give_up = std::chrono::steady_clock::now() + kDescriptorWait;
  bool tried_again = false;
  while (true) {
    try {
      return std::optional<audio::WindowReader>(std::in_place, path, settings);
    } catch (const std::exception& e) {
      const int shortage = descriptor_shortage(path);
      if (shortage == 0) {
        // Descriptors freed since the decoder's attempt would hide a
        // shortage: a second attempt tells.
        if (tried_again) {
          failure = e.what();
          return std::nullopt;
        }
        tried_again = true;
        continue;
      }
      if (std::chrono::steady_clock::now() >= give_up) {
        throw Error("no file descriptor to open " + path + " with (" +
                    std::error_code(shortage, std::generic_category()).message() + ") after waiting " +
                    std::to_string(kDescriptorWait.count()) + " s");
      }
    }
    if (!pause(kDescriptorPause)) return std::nullopt;
  }
}

}  // namespace korvel::model::acoustic
