// Times opening recordings for reading, for bench/run_mp3_bench.py:
//
//   bench_length_pass FILE...
//
// Opening is where the reader learns a recording's length (for an MP3, a
// scan of its frame headers, or a decode where the file contradicts itself);
// no window is read. Prints one JSON object: wall seconds, audio seconds.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>

#include "model_library/acoustic/reading.hpp"
#include "model_library/audio/audio.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_length_pass FILE...\n";
    return 2;
  }
  try {
    double audio_s = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i < argc; ++i)
      audio_s += korvel::audio::WindowReader(argv[i], korvel::model::acoustic::window_settings({})).duration();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"wall_s\": %.5f, \"audio_s\": %.3f}\n", wall, audio_s);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
