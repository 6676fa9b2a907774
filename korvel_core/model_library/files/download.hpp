// Fetching published model files: HTTP(S) download into "<target>.<random>.part",
// size and SHA-256 check, one rename into place.
//
//   korvel::model::RemoteFile geo{"https://host/geo.onnx", 15503473, "0de81d..."};
//   korvel::model::ensure_files({{geo, root / "geo.onnx", "geo model v3.0"}}, {});
//
// Several processes may ask for the same file at once, also on several
// machines sharing one folder (a cluster's job array): each file is fetched
// under an exclusive flock on its own lock file beside it, looked for again
// once the lock is held, so it is downloaded once and never seen half-written.
// The kernel drops the flock of a killed process, so no stale lock outlives
// its owner. On NFS, Linux maps flock to the server's byte-range locks; a file
// system that offers no locks at all is refused with a message, as parallel
// downloads could not be kept apart there.
//
// Progress and notices go to `DownloadOptions::messages`; nothing is printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_lock.hpp"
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
  // Transfer faults and 5xx are tried again; a host name that can't be
  // resolved, a network that can't be reached and 4xx are not.
  int attempts = 3;
  std::chrono::milliseconds retry_wait{5000};
  // Called as bytes arrive; empty: progress lines to `messages` (the start,
  // each further tenth, the end).
  std::function<void(const DownloadProgress&)> progress;
  // Progress lines, and notes of waiting for another process's download and
  // of retries; empty: nowhere.
  MessageSink messages;
};

// One file that should be at `target`.
struct WantedFile {
  RemoteFile file;
  std::filesystem::path target;
  std::string description;                       // e.g. "acoustic model v3.0"
  std::optional<std::filesystem::path> adopt{};  // an older copy, renamed into place when its digest matches
};

// The lock file that guards `target`: ".<name>.lock" beside it. It stays
// there: removing it could let two processes hold "the" lock at once.
std::filesystem::path lock_file_for(const std::filesystem::path& target);

// An exclusive flock on `lock_file` (created with its folders if missing),
// held while alive; waits for another holder, with a notice naming
// `description`. Throws DownloadError when the file can't be made or locked.
common::FileLock lock_for_download(const std::filesystem::path& lock_file, std::string_view description,
                                   const DownloadOptions& options);

// Makes every wanted file exist: a present one is used as it is, a missing
// one is adopted or fetched under its lock. All are tried before failing, so
// one DownloadError names every file still missing with its address, size,
// reason and expected path. Files on a host that could not be reached are
// not asked for again in the same call.
void ensure_files(const std::vector<WantedFile>& files, const DownloadOptions& options);

// `ensure_files` for one file.
void ensure_file(const RemoteFile& file, const std::filesystem::path& target, std::string_view description,
                 const DownloadOptions& options, const std::optional<std::filesystem::path>& adopt = std::nullopt);

// Removes the ".part" files of `target` ("<target>.part" and
// "<target>.*.part") when no download of it is running: a cancelled download
// leaves one, and nothing resumes from it.
// libcurl's global set-up, once per process. Not thread-safe the first
// time: model::prepare_process does it at the program's start; a download
// does it too, for a program that did not.
void init_downloads();

void remove_stale_part(const std::filesystem::path& target);

// The SHA-256 of a file's bytes, lower-case hex.
std::string sha256_of_file(const std::filesystem::path& file);

}  // namespace korvel::model
