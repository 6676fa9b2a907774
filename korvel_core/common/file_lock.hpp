// An exclusive lock between processes, also on a cluster's shared file
// system: an flock on a lock file.
//
//   const FileLock lock(cache / ".lock", [] { say("waiting for another process"); });
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "common/file_descriptor.hpp"

namespace korvel::common {

// An exclusive flock on a lock file (created with its folders if missing),
// held while alive. The lock file stays: removing it could let two processes
// hold "the" lock at once.
class FileLock {
 public:
  // Waits for another holder; `on_wait` is called once before waiting.
  // Throws std::filesystem::filesystem_error naming `lock_file` when it can't
  // be made or locked.
  FileLock(const std::filesystem::path& lock_file, const std::function<void()>& on_wait);
  // Nullopt when another process holds the lock or it can't be taken.
  static std::optional<FileLock> try_lock(const std::filesystem::path& lock_file);
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;  // the lock goes with the descriptor
};

}  // namespace korvel::common
