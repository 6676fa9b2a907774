// libFuzzer target for the audio layer. Any bytes, opened as a recording both
// under a neutral name (the format is found from the content) and as ".mp3"
// (the name sends it to the MPEG decoder), must be read or refused with a
// ReadError: any other exception, a crash, a sanitizer finding or an
// allocation beyond -malloc_limit_mb is a finding.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "model_library/acoustic/reading.hpp"
#include "model_library/audio/audio.hpp"

namespace {

namespace fs = std::filesystem;

// A few windows show whatever a reader does per window; reading a long
// recording to its end would only slow the search down.
constexpr int MAX_WINDOWS = 2;

// One scratch folder for the process, under TMPDIR, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "korvel-audio-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    fs::create_symlink("input", folder_ / "input.mp3");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path input() const { return folder_ / "input"; }
  fs::path input_as_mp3() const { return folder_ / "input.mp3"; }

 private:
  fs::path folder_;
};

void read_some(const fs::path& path) {
  // The full band: the band-pass filter's work doesn't depend on the file,
  // and under the fuzzer's instrumentation it would take most of the time.
  try {
    korvel::audio::WindowReader reader(path, korvel::model::acoustic::window_settings({}));
    korvel::audio::Window window{};
    for (int i = 0; i < MAX_WINDOWS && reader.next(window); ++i) {
    }
  } catch (const korvel::audio::ReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  {
    std::ofstream out(scratch.input(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  read_some(scratch.input());
  read_some(scratch.input_as_mp3());
  return 0;
}
