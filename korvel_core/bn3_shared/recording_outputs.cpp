/*
 * Builds output paths from recording names and tests them on disk afresh at each call.
 */
#include "bn3_shared/recording_outputs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "bn3_shared/inputs.hpp"

namespace korvel::bn3 {

namespace fs = std::filesystem;

fs::path output_name(const fs::path& out_dir, const fs::path& audio, OutputKind kind) {
  // The folder is dropped, so a/x.wav and b/x.wav share one output path.
  const std::string name = audio.filename().native();
  return out_dir / (std::string(name_stem(name)) + std::string(kind.suffix));
}

bool has_output(const fs::path& out_dir, const fs::path& recording, OutputKind kind) {
  const std::string path = output_name(out_dir, recording, kind).native();
  struct stat st{};
  // stat would stop at an embedded NUL and could find another file, so such a path counts as
  // absent.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_finished(const fs::path& out_dir, const fs::path& recording, std::span<const OutputKind> kinds) {
  // True for empty `kinds`, without touching the disk.
  return std::ranges::all_of(kinds, [&](OutputKind kind) { return has_output(out_dir, recording, kind); });
}

}  // namespace korvel::bn3
