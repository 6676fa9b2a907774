// Writes a recording's windows as the reader gives them, for comparison with
// the Python library in audio_parity_test.py.
//   audio_dump FILE OUT [overlap_s speed fmin fmax]
// OUT: per window, doubles start and end, then a float 0/1 for digital
// silence, then the window's floats. Exit 3 on ReadError with its text.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "model_library/acoustic/reading.hpp"
#include "model_library/audio/audio.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 7) {
    std::cerr << "usage: audio_dump FILE OUT [overlap_s speed fmin fmax]\n";
    return 2;
  }
  // The windows as the acoustic model reads them.
  korvel::model::AcousticSettings acoustic;
  if (argc == 7) {
    acoustic.overlap_duration_s = std::stod(argv[3]);
    acoustic.speed = std::stod(argv[4]);
    acoustic.bandpass_fmin = std::stod(argv[5]);
    acoustic.bandpass_fmax = std::stod(argv[6]);
  }
  const korvel::audio::WindowSettings settings = korvel::model::acoustic::window_settings(acoustic);
  try {
    korvel::audio::WindowReader reader(argv[1], settings);
    std::ofstream out(argv[2], std::ios::binary);
    korvel::audio::Window window{};
    while (reader.next(window)) {
      const float silence = window.digital_silence ? 1.0f : 0.0f;
      out.write(reinterpret_cast<const char*>(&window.start_time), sizeof(double));
      out.write(reinterpret_cast<const char*>(&window.end_time), sizeof(double));
      out.write(reinterpret_cast<const char*>(&silence), sizeof(float));
      out.write(reinterpret_cast<const char*>(window.samples.data()),
                static_cast<std::streamsize>(window.samples.size() * sizeof(float)));
    }
    return out ? 0 : 1;
  } catch (const korvel::audio::ReadError& e) {
    std::cerr << e.what() << "\n";
    return 3;
  }
}
