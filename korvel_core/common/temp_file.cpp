#include "common/temp_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/exclusive_file.hpp"
#include "common/posix_io.hpp"
#include "common/stale_temporaries.hpp"

namespace korvel::common {

namespace {

namespace fs = std::filesystem;

// The longest file name Linux file systems take.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::size_t RANDOM_DIGITS = 16;
// ".<pid>-<16 hex>" at its longest: a pid has at most 10 digits.
constexpr std::size_t UNIQUE_PART_MAX = 1 + 10 + 1 + RANDOM_DIGITS;

// `stem` cut so that "<stem><unique><suffix>" fits one file name, never in
// the middle of a UTF-8 sequence.
std::string fitting_stem(std::string_view stem, std::string_view suffix) {
  const std::size_t room = NAME_MAX_BYTES - UNIQUE_PART_MAX - suffix.size();
  if (stem.size() <= room) return std::string(stem);
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  return std::string(stem.substr(0, cut));
}

// The sweep (stale_temporaries.cpp) reads names of this form.
std::string unique_name(const TempNaming& naming, const std::string& stem) {
  std::string name = stem + ".";
  if (naming.with_pid) name += std::to_string(::getpid()) + "-";
  return name + random_hex(RANDOM_DIGITS) + naming.suffix;
}

// Takes the lock of a temporary file just created at `name`, by which a sweep
// tells it from a killed writer's. A sweep that came between the creation and
// the lock holds the lock itself, or has removed the file: then the file is
// given up (false) for a fresh name. On a file system without locks there is
// nothing to take, and no sweep can take it either.
bool hold_lock(int fd, const fs::path& name) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    if (names_open_file(name, fd)) ::unlink(name.c_str());
    return false;
  }
  return names_open_file(name, fd);
}

// The temporary files of this process that are neither published nor
// dropped: what a process that ends at once must remove itself. Process-wide
// by nature, as the end of the process is. A file is made, renamed or
// unlinked inside the gate (shared, so threads never wait for each other)
// together with its entry; the end takes the gate whole and keeps it, so
// that no file appears or takes its name after the listed ones are gone.
class UnpublishedFiles {
 public:
  std::shared_lock<std::shared_timed_mutex> enter() { return std::shared_lock(gate_); }
  void add(const fs::path& path) {
    const std::lock_guard lock(mutex_);
    paths_.insert(path.native());
  }
  void forget(const fs::path& path) {
    const std::lock_guard lock(mutex_);
    paths_.erase(path.native());
  }
  void remove_all_for_good() noexcept {
    // A file system that hangs a rename must not hold the end up: after
    // the wait, what is listed goes all the same.
    constexpr auto MOST_WAITED = std::chrono::seconds(1);
    // Taken, the gate is never released: the process ends with it shut.
    static_cast<void>(gate_.try_lock_for(MOST_WAITED));
    const std::lock_guard lock(mutex_);
    for (const std::string& path : paths_) ::unlink(path.c_str());
    paths_.clear();
  }

 private:
  std::shared_timed_mutex gate_;
  std::mutex mutex_;
  std::unordered_set<std::string> paths_;
};

UnpublishedFiles& unpublished_files() {
  static UnpublishedFiles files;
  return files;
}

}  // namespace

void remove_unpublished_temporaries() noexcept { unpublished_files().remove_all_for_good(); }

void FolderSync::record(const fs::path& folder) {
  const std::lock_guard lock(mutex_);
  folders_.insert(folder);
}

void FolderSync::sync() noexcept {
  std::set<fs::path> folders;
  {
    const std::lock_guard lock(mutex_);
    folders.swap(folders_);
  }
  for (const fs::path& folder : folders) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
  }
}

TempFile::TempFile(const fs::path& folder, const TempNaming& naming, const fs::path& report_as, mode_t mode)
    : report_as_(report_as) {
  const std::string stem = fitting_stem(naming.stem, naming.suffix);
  UnpublishedFiles& unpublished = unpublished_files();
  const auto entered = unpublished.enter();
  for (int attempt = 0;; ++attempt) {
    fs::path tried;
    out_ = create_new_file(folder, [&] { return unique_name(naming, stem); }, tried, mode);
    if (!out_) throw_filesystem_error("cannot write", report_as_.empty() ? tried : report_as_, errno);
    if (hold_lock(out_.get(), tried)) {
      path_ = std::move(tried);
      break;
    }
    if (attempt >= 16) throw_filesystem_error("cannot write", report_as_.empty() ? tried : report_as_, EAGAIN);
  }
  // A second descriptor holds the lock until the rename; never handed to a
  // program this process starts, which would hold the lock on.
  lock_ = FileDescriptor(::fcntl(out_.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock_) {
    const int error = errno;
    ::unlink(path_.c_str());
    throw_filesystem_error("cannot write", reported(), error);
  }
  unpublished.add(path_);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      report_as_(std::move(other.report_as_)),
      out_(std::move(other.out_)),
      lock_(std::move(other.lock_)),
      published_(std::exchange(other.published_, true)) {}

TempFile::~TempFile() {
  if (published_ || path_.empty()) return;
  UnpublishedFiles& unpublished = unpublished_files();
  const auto entered = unpublished.enter();
  ::unlink(path_.c_str());
  unpublished.forget(path_);
}

const fs::path& TempFile::reported() const { return report_as_.empty() ? path_ : report_as_; }

void TempFile::write(std::string_view data) {
  if (const int error = write_all(out_.get(), data)) throw_filesystem_error("cannot write", reported(), error);
}

void TempFile::sync() {
  if (!out_) return;
  // Before the rename: a crash must never leave the name on a file whose
  // content hadn't reached the disk.
  if (::fsync(out_.get()) != 0) throw_filesystem_error("cannot write", reported(), errno);
  if (out_.close() != 0) throw_filesystem_error("cannot write", reported(), errno);
}

void TempFile::publish(const fs::path& target, FolderSync& synced) {
  sync();
  UnpublishedFiles& unpublished = unpublished_files();
  {
    const auto entered = unpublished.enter();
    if (::rename(path_.c_str(), target.c_str()) != 0) throw_filesystem_error("cannot replace", reported(), errno);
    unpublished.forget(path_);
  }
  published_ = true;
  lock_.close();
  synced.record(folder_of(target));
}

TempFile prepare_replacement(const fs::path& target, std::string_view content, StaleSweep& sweep,
                             std::string_view temp_stem, const fs::path& report_as) {
  const fs::path folder = folder_of(target);
  const std::string stem = temp_stem.empty() ? target.filename().native() : std::string(temp_stem);
  sweep.sweep(folder, stem);
  TempFile temp(folder, TempNaming{.stem = stem}, report_as.empty() ? target : report_as);
  temp.write(content);
  return temp;
}

bool sync_path(const fs::path& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

TempFolder::TempFolder(const fs::path& parent, std::string_view prefix) {
  std::string name = (parent / (std::string(prefix) + "XXXXXX")).native();
  if (!::mkdtemp(name.data())) throw_filesystem_error("cannot create a folder", parent, errno);
  path_ = std::move(name);
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace korvel::common
