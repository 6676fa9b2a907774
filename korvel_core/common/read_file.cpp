/*
 * Reads a whole file into a string, and turns an errno from opening or reading into one exception
 * that names the path.
 */
#include "common/read_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "common/file_descriptor.hpp"
#include "common/posix_io.hpp"

namespace korvel::common {

std::string read_file(const std::filesystem::path& path) {
  const auto fail = [&](int error) {
    return std::system_error(error, std::generic_category(), "cannot read " + path.string());
  };
  if (path.native().find('\0') != std::string::npos) throw fail(EINVAL);  // would name another file
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw fail(errno);
  std::string bytes;
  // open() accepts a folder for O_RDONLY, so a folder fails only here, with EISDIR.
  if (const int error = read_all(fd.get(), bytes)) throw fail(error);
  return bytes;
}

}  // namespace korvel::common
