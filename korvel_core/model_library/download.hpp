// Fetching published model files: HTTP(S) download into "<target>.part",
// size and SHA-256 check, one rename into place.
//
//   korvel::model::RemoteFile geo{"https://host/geo.onnx", 15503473, "0de81d..."};
//   korvel::model::ensure_file(geo, root / "geo.onnx", "geo model v3.0", root / ".lock", {});
//
// Several processes may ask for the same file at once: `ensure_file` holds an
// exclusive flock on the lock file while it checks and downloads, so the file
// is fetched once and never seen half-written. The kernel drops the flock of
// a killed process, so no stale lock outlives its owner.
//
// Progress goes to `DownloadOptions::progress` (standard error by default);
// nothing is printed to standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model_library.hpp"

namespace korvel::model {

// A file as its publisher lists it.
struct RemoteFile {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// A download that failed; the text is one line naming the file, the address,
// the reason and where the file is expected.
class DownloadError : public Error {
 public:
  using Error::Error;
};

struct DownloadProgress {
  std::string_view description;  // e.g. "acoustic model v3.0"
  std::string_view url;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = false;
};

struct DownloadOptions {
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than 1 byte/s for this long is abandoned: a server that
  // stops answering must not hang the caller.
  std::chrono::seconds stall_timeout{60};
  int attempts = 3;                       // transfer faults and 5xx are tried again
  std::chrono::milliseconds retry_wait{5000};
  // Called as bytes arrive; empty: a line on standard error per tenth done.
  std::function<void(const DownloadProgress&)> progress;
  // Waiting for another process's download, retries; empty: standard error.
  std::function<void(std::string_view line)> notice;
};

// An exclusive flock on `lock_file` (created with its folders if missing),
// held while alive. Throws DownloadError when the file can't be made or locked.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& lock_file, const DownloadOptions& options);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Downloads `file` into "<target>.part", checks its size and digest and
// renames it to `target`. The caller holds the folder's lock. Throws
// DownloadError; no ".part" file is left behind.
void fetch_file(const RemoteFile& file, const std::filesystem::path& target, std::string_view description,
                const DownloadOptions& options);

// What `ensure_file` does once it holds the lock: nothing when `target`
// exists, else adopt `adopt` or fetch.
void fetch_missing(const RemoteFile& file, const std::filesystem::path& target, std::string_view description,
                   const DownloadOptions& options, const std::optional<std::filesystem::path>& adopt = std::nullopt);

// Makes `target` exist: returns at once when it does, else takes the lock,
// looks again and fetches. `adopt` names an older copy of the same file that
// is renamed into place instead when its size and digest match.
void ensure_file(const RemoteFile& file, const std::filesystem::path& target, std::string_view description,
                 const std::filesystem::path& lock_file, const DownloadOptions& options,
                 const std::optional<std::filesystem::path>& adopt = std::nullopt);

// The SHA-256 of a file's bytes, lower-case hex.
std::string sha256_of_file(const std::filesystem::path& file);

}  // namespace korvel::model
