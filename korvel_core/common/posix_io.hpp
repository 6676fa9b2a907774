// The system calls on file descriptors that this system makes, with EINTR
// handled here, once: a call that a signal interrupted before it did
// anything is made again.
//
//   using namespace korvel::common;
//   std::string bytes;
//   if (const int error = read_all(fd.get(), bytes)) throw ... errno_text(error) ...;
//   if (const int error = write_all(fd.get(), text)) ...;
//   const int rc = retry_interrupted([&] { return ::flock(fd.get(), LOCK_EX); });
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace korvel::common {

// Makes `call` (a system call that returns -1 and sets errno on failure)
// again while it fails with EINTR; returns its last result.
template <typename Call>
auto retry_interrupted(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The text of an errno value ("No such file or directory").
std::string errno_text(int error);

// Throws std::filesystem::filesystem_error(what, path, the errno `error`).
[[noreturn]] void throw_filesystem_error(const char* what, const std::filesystem::path& path, int error);

// Whether something stands at `path` (a broken link counts as nothing); an
// error while looking counts as nothing too.
bool is_present(const std::filesystem::path& path);

// Writes all of `data` to `fd`: 0, or the errno of the failure (EIO for a
// write that wrote nothing). Async-signal-safe.
int write_all(int fd, std::string_view data) noexcept;

// Appends what `fd` holds up to its end to `bytes`: 0, the errno of the
// failure, or EFBIG as soon as more than `max_bytes` would be read in all.
int read_all(int fd, std::string& bytes, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Reads `size` bytes at `offset` into `buffer`, fewer only where the file
// ends: the number read, or -1 with errno set.
ssize_t pread_all(int fd, void* buffer, std::size_t size, off_t offset) noexcept;

// Opens each of the standard descriptors 0, 1 and 2 that is closed, on
// /dev/null (or, without one, read-only on "/", where every write fails
// quietly), so that no file the process opens later takes its number and
// receives what is written to the console. Call it first thing in main.
void open_missing_standard_descriptors() noexcept;

// The folder `file` is in: "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& file);

// Whether `name`, not followed if a link, is the open file `fd`: a name may
// change hands between a check and the act on it.
bool names_open_file(const std::filesystem::path& name, int fd);

}  // namespace korvel::common
