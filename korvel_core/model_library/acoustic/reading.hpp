// The reader side of a run: how recordings are cut into the model's windows,
// and opening one with a shortage of file descriptors told apart from a
// recording that can't be read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "model_library.hpp"
#include "model_library/audio/audio.hpp"

namespace korvel::model::acoustic {

audio::WindowSettings window_settings(const AcousticSettings& settings);

// A reader for `path`, or nothing with `failure` set when the recording can't
// be read. A shortage of file descriptors (EMFILE, ENFILE) is the process's
// trouble, not the recording's: it calls `pause` (false: give up, nothing
// returned) and tries again, and throws Error once the shortage has lasted
// too long.
std::optional<audio::WindowReader> open_recording(const std::string& path, const audio::WindowSettings& settings,
                                                  std::optional<std::string>& failure,
                                                  const std::function<bool(std::chrono::milliseconds)>& pause);

}  // namespace korvel::model::acoustic
