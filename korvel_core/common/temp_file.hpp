// The one way this system makes a file appear under its name: a temporary
// file of its own beside the target, written, made durable and renamed over
// the target in one step.
//
//   using namespace korvel::common;
//   TempFile temp(folder, {.stem = "dawn.BirdNET.results"}, target);
//   temp.write(csv);
//   temp.publish(target);      // fsync, then rename
//   ...
//   sync_published_folders();  // once the job's writes are done
//
// A temporary file is created exclusively and never through a link (a name
// planted by someone else, a link above all, is skipped for a fresh one),
// under a random name, "<stem>.<pid>-<16 hex>.tmp" or "<stem>.<16 hex>.part"
// (see TempNaming), and flock-ed until it is published or dropped, so that a
// sweep can tell a live writer's file from one a killed process left.
//
// Durability: `publish` fsyncs the file before its rename, so that after a
// power cut the name holds the old content or the whole new one, never an
// empty or cut-off file. The folders renamed into are fsynced by
// `sync_published_folders`, once per job rather than once per file.
//
// Everything here is safe to call from several threads; a TempFile itself
// belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "exclusive_file.hpp"
#include "file_descriptor.hpp"
// Until the model library includes what it uses itself, FileLock, the sweep's
// removal of download parts, errno_text and is_present, which lived here,
// come through this header too.
#include "file_lock.hpp"
#include "posix_io.hpp"
#include "stale_temporaries.hpp"

namespace korvel::common {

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
  // is replaced, not followed). Throws filesystem_error "cannot write" (the
  // content could not be made durable) or "cannot replace" (the rename
  // failed), naming report_as; the file is then removed on destruction.
  void publish(const std::filesystem::path& target);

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
// after the sweep of `temp_stem`'s stale temporary files (the target's name
// when empty). What write_file_atomically publishes at once. Failures name
// `report_as`, or `target` when it is empty.
TempFile prepare_replacement(const std::filesystem::path& target, std::string_view content,
                             std::string_view temp_stem = {}, const std::filesystem::path& report_as = {});

// Fsyncs every folder that a `publish` renamed into since the last call; a
// failure is ignored (the files themselves are durable, a lost rename only
// means the job writes that file again).
void sync_published_folders();

// Fsyncs a file or a folder that was written by other means (a library that
// writes its own files); false when it can't be opened or synced.
bool sync_path(const std::filesystem::path& path);

}  // namespace korvel::common
