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

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "file_descriptor.hpp"

namespace korvel::common {

// The text of an errno value ("No such file or directory").
std::string errno_text(int error);

// Whether something stands at `path` (a broken link counts as nothing); an
// error while looking counts as nothing too.
bool is_present(const std::filesystem::path& path);

// `digits` random lower-case hex digits from the kernel's generator, for
// names nobody can guess.
std::string random_hex(std::size_t digits = 16);

// Creates a file that did not exist, at `folder / next_name()`, never through
// a link; a name that is taken is passed over for the next one, up to 16
// times. `created` is the last name tried; on failure the descriptor is
// empty and errno says why.
FileDescriptor create_new_file(const std::filesystem::path& folder, const std::function<std::string()>& next_name,
                               std::filesystem::path& created, mode_t mode = 0666);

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

// Publishes written TempFiles in batches, for a job that finishes many small
// files a second: a sync per file would cost it more than its work (several
// ms each on a disk). The files handed over within one `window` are synced
// together, concurrently, so that the file system commits them at once, and
// then renamed in the order given; each file's `done` runs after its rename
// (or failure), on the publisher's own thread, one at a time, in order.
// `done` must not throw. The destructor publishes what is queued.
class BatchPublisher {
 public:
  // Null on success, else why the file could not be synced or renamed.
  using Done = std::function<void(const std::filesystem::filesystem_error* failure)>;

  explicit BatchPublisher(std::chrono::milliseconds window);
  ~BatchPublisher();
  BatchPublisher(const BatchPublisher&) = delete;
  BatchPublisher& operator=(const BatchPublisher&) = delete;

  void publish(TempFile file, std::filesystem::path target, Done done);
  // Runs `step` in order, after everything handed over before it.
  void then(std::function<void()> step);
  // Returns once everything handed over is done.
  void wait();

 private:
  struct Item;
  struct State;
  void run();

  std::unique_ptr<State> state_;
  std::jthread thread_;
};

// Fsyncs every folder that a `publish` renamed into since the last call; a
// failure is ignored (the files themselves are durable, a lost rename only
// means the job writes that file again).
void sync_published_folders();

// Fsyncs a file or a folder that was written by other means (a library that
// writes its own files); false when it can't be opened or synced.
bool sync_path(const std::filesystem::path& path);

// Removes temporary files of `stem` in `folder` ("<stem>.<pid>-<hex>.tmp",
// or "<stem>.<pid>.tmp" as earlier versions named them) whose writer is
// gone: nobody holds the file's lock. The pid in the name is not consulted;
// pids repeat across PID namespaces. The folder is listed once per process,
// at the first sweep there, so that a job writing thousands of files into
// one folder doesn't list it thousands of times.
void sweep_stale_temporaries(const std::filesystem::path& folder, std::string_view stem);

// The same for every stem, with a fresh listing: for a folder this system
// owns whole.
void sweep_all_stale_temporaries(const std::filesystem::path& folder);

// Removes every "<stem>.<anything><suffix>" in `folder`, whoever wrote it;
// for callers whose lock keeps every other writer of `stem` out. Whether one
// was found.
bool remove_temporaries(const std::filesystem::path& folder, std::string_view stem, std::string_view suffix);

// Whether "<stem>.<anything><suffix>" stands in `folder`.
bool has_temporaries(const std::filesystem::path& folder, std::string_view stem, std::string_view suffix);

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
