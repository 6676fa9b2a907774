// The one way this system makes a file appear under its name: a temporary
// file of its own beside the target, written, made durable and renamed over
// the target in one step.
//
//   using namespace korvel::common;
//   FolderSync synced;             // held for the whole job
//   TempFile temp(folder, {.stem = "dawn.BirdNET.results"}, target);
//   temp.write(csv);
//   temp.publish(target, synced);  // fsync, then rename
//   ...
//   synced.sync();                 // once the job's writes are done
//
// A temporary file is created exclusively and never through a link (a name
// planted by someone else, a link above all, is skipped for a fresh one),
// under a random name, "<stem>.<pid>-<16 hex>.tmp" or "<stem>.<16 hex>.part"
// (see TempNaming), and flock-ed until it is published or dropped, so that a
// sweep can tell a live writer's file from one a killed process left.
//
// Durability: `publish` fsyncs the file before its rename, so that after a
// power cut the name holds the old content or the whole new one, never an
// empty or cut-off file. The folders renamed into are recorded in the
// caller's FolderSync and fsynced by it, once per job rather than once per
// file.
//
// Everything here is safe to call from several threads; a TempFile itself
// belongs to one thread at a time, a FolderSync may be shared.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/file_descriptor.hpp"

namespace korvel::common {

class StaleSweep;

// The folders that files were renamed into, to be fsynced together: a new
// name is durable only once its folder is. Whoever publishes a job's files
// holds one for the job and passes it to every `publish`; `sync`, or the
// destructor, fsyncs each recorded folder once. A failure is ignored (the
// files themselves are durable, a lost rename only means the job writes that
// file again). Safe to share between threads.
class FolderSync {
 public:
  FolderSync() = default;
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;
  // Syncs what is still recorded: a job that ends by an exception has its
  // published files' names made durable too.
  ~FolderSync() { sync(); }

  void record(const std::filesystem::path& folder);
  // Fsyncs every folder recorded since the last call.
  void sync() noexcept;

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
};

// How a temporary file is named.
struct TempNaming {
  // The name's first part, e.g. the target's file name; cut short, at a
  // character boundary, when the whole name would not fit in 255 bytes.
  std::string stem;
  // "<stem>.<pid>-<hex><suffix>": a sweep removes it once its lock is free.
  // Without: "<stem>.<hex><suffix>", for files that a lock beside the target
  // guards instead (downloads).
  bool with_pid = true;
  std::string suffix = ".tmp";
};

class TempFile {
 public:
  // Creates a fresh file in `folder`. Failures throw
  // std::filesystem::filesystem_error("cannot write", `report_as`, reason);
  // an empty `report_as` names the temporary file instead.
  TempFile(const std::filesystem::path& folder, const TempNaming& naming, const std::filesystem::path& report_as,
           mode_t mode = 0666);
  // The moved-from object owns no file any more.
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  // Removes the file unless it was published.
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Open for writing until `sync` or `publish`.
  int fd() const { return out_.get(); }

  // Appends `data`; throws filesystem_error("cannot write", report_as, reason).
  void write(std::string_view data);

  // Makes the content durable (fsync) and closes the file; throws
  // filesystem_error("cannot write", report_as, reason). `publish` does it
  // when it hasn't been done.
  void sync();

  // Makes the content durable and gives it the name `target` (a link there
  // is replaced, not followed), and records the target's folder in
  // `synced`. Throws filesystem_error "cannot write" (the content could not
  // be made durable) or "cannot replace" (the rename failed), naming
  // report_as; the file is then removed on destruction.
  void publish(const std::filesystem::path& target, FolderSync& synced);

 private:
  const std::filesystem::path& reported() const;

  std::filesystem::path path_;
  std::filesystem::path report_as_;
  FileDescriptor out_;
  // A second descriptor holds the flock until the rename, so that the first
  // can be closed, and its error seen, before the rename.
  FileDescriptor lock_;
  bool published_ = false;
};

// A TempFile beside `target` that holds `content`, ready to publish over it,
// after `sweep` has removed `temp_stem`'s stale temporary files (the target's
// name when empty). What write_file_atomically publishes at once. Failures
// name `report_as`, or `target` when it is empty.
TempFile prepare_replacement(const std::filesystem::path& target, std::string_view content, StaleSweep& sweep,
                             std::string_view temp_stem = {}, const std::filesystem::path& report_as = {});

// Removes every temporary file of this process that is neither published nor
// dropped yet, and from then on holds back every TempFile about to be made,
// published or dropped: for a process that ends at once (a cancelled job),
// where no destructor runs. A file already published stays. Waits a moment
// at most for a file being made or renamed on another thread, never for
// more. Safe to call from any thread, once, just before the process ends.
void remove_unpublished_temporaries() noexcept;

// Fsyncs a file or a folder that was written by other means (a library that
// writes its own files); false when it can't be opened or synced.
bool sync_path(const std::filesystem::path& path);

// A private folder (mode 0700) under a name nobody can guess,
// "<parent>/<prefix>XXXXXX", removed with all it holds unless released: where
// several files are made before they get their name together, by one rename
// of the folder. A sweep tells a dead maker's folder by the prefix.
class TempFolder {
 public:
  // Throws std::filesystem::filesystem_error("cannot create a folder",
  // parent, reason).
  TempFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // After the folder was renamed: nothing is removed any more.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

}  // namespace korvel::common
