/*
 * Takes an flock on an opened file and keeps the descriptor, whose closing gives the lock up. The
 * constructor waits and throws, while try_lock makes one attempt.
 */
#include "common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "common/posix_io.hpp"

namespace korvel::common {

namespace fs = std::filesystem;

FileLock::FileLock(const fs::path& lock_file, const std::function<void()>& on_wait) {
  std::error_code ec;
  fs::create_directories(folder_of(lock_file), ec);
  if (ec) throw fs::filesystem_error("cannot lock", lock_file, ec);
  fd_ = FileDescriptor(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_) throw_filesystem_error("cannot lock", lock_file, errno);
  // Tried without blocking first, so that `on_wait` is called only when the lock is really held
  // elsewhere.
  int rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    if (on_wait) on_wait();
    rc = retry_interrupted([&] { return ::flock(fd_.get(), LOCK_EX); });
  }
  if (rc != 0) throw_filesystem_error("cannot lock", lock_file, errno);
}

// Doesn't create the folder, unlike the constructor: a missing one gives nullopt.
std::optional<FileLock> FileLock::try_lock(const fs::path& lock_file) {
  FileDescriptor fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return FileLock(std::move(fd));
}

}  // namespace korvel::common
