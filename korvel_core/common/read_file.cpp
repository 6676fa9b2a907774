#include "read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_descriptor.hpp"

namespace korvel::common {

std::string read_file(const std::filesystem::path& path) {
  const auto fail = [&](int error) {
    return std::system_error(error, std::generic_category(), "cannot read " + path.string());
  };
  if (path.native().find('\0') != std::string::npos) throw fail(EINVAL);  // would name another file
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw fail(errno);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace korvel::common
