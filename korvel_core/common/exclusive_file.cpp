#include "common/exclusive_file.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "common/hex.hpp"

namespace korvel::common {

namespace fs = std::filesystem;

std::string random_hex(std::size_t digits) {
  std::string text;
  while (text.size() < digits) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      std::random_device device;
      random = (std::uint64_t{device()} << 32) ^ device();
    }
    for (int i = 0; i < 16 && text.size() < digits; ++i, random >>= 4) text += hex_digit(static_cast<unsigned>(random));
  }
  return text;
}

FileDescriptor create_new_file(const fs::path& folder, const std::function<std::string()>& next_name, fs::path& created,
                               mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    created = folder / next_name();
    // O_EXCL never opens what is already there, a link included: a name
    // someone planted is passed over for a fresh one.
    FileDescriptor fd(::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (fd || errno != EEXIST || attempt >= 16) return fd;
  }
}

}  // namespace korvel::common
