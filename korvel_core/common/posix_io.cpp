/*
 * Wraps POSIX calls so that partial transfers are completed and errno becomes a return value or an
 * exception. The read and write loops go on until the data is through, the input ends or a call
 * fails, and they leave the descriptor open for its owner. The other functions build errors,
 * answer questions about paths and fill gaps among the standard descriptors.
 */
#include "common/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace korvel::common {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

void throw_filesystem_error(const char* what, const std::filesystem::path& path, int error) {
  // The generic category lets callers compare the code with std::errc values, as the atomic write
  // does for refused permissions.
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void open_missing_standard_descriptors() noexcept {
  // Goes upwards because open takes the lowest free number: with 0 and 1 closed, the first open
  // gives 0 and the next 1.
  for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: a program started from here gets them as we do.
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) fd = ::open("/", O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    // The lowest free number is `standard` when the ones below are open.
    if (fd != standard) {
      ::dup2(fd, standard);
      ::close(fd);
    }
  }
}

bool is_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) return EIO;
    // A short write is no error; the rest goes out in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int read_all(int fd, std::string& bytes, std::size_t max_bytes) {
  char buffer[1 << 16];
  std::size_t read_in_all = 0;
  for (;;) {
    const ssize_t n = retry_interrupted([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    read_in_all += static_cast<std::size_t>(n);
    // Checked before appending, so `bytes` never grows by more than `max_bytes`; chunks from
    // earlier rounds stay in it.
    if (read_in_all > max_bytes) return EFBIG;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

ssize_t pread_all(int fd, void* buffer, std::size_t size, off_t offset) noexcept {
  auto* into = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's own position alone, so each round works out its offset from
    // `got`.
    const ssize_t n =
        retry_interrupted([&] { return ::pread(fd, into + got, size - got, offset + static_cast<off_t>(got)); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

bool names_open_file(const std::filesystem::path& name, int fd) {
  struct stat opened{};
  struct stat named{};
  // Inode numbers repeat across file systems, so the device must match too. If either lookup
  // fails, the answer is false.
  return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

}  // namespace korvel::common
