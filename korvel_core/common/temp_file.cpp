#include "temp_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "hex.hpp"
#include "paths.hpp"

namespace korvel::common {

namespace {

namespace fs = std::filesystem;

// The longest file name Linux file systems take.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::size_t RANDOM_DIGITS = 16;
// ".<pid>-<16 hex>" at its longest: a pid has at most 10 digits.
constexpr std::size_t UNIQUE_PART_MAX = 1 + 10 + 1 + RANDOM_DIGITS;
constexpr std::string_view SWEPT_SUFFIX = ".tmp";

[[noreturn]] void fail(const char* what, const fs::path& target, int error) {
  throw fs::filesystem_error(what, target, std::error_code(error, std::generic_category()));
}

// `stem` cut so that "<stem><unique><suffix>" fits one file name, never in
// the middle of a UTF-8 sequence.
std::string fitting_stem(std::string_view stem, std::string_view suffix) {
  const std::size_t room = NAME_MAX_BYTES - UNIQUE_PART_MAX - suffix.size();
  if (stem.size() <= room) return std::string(stem);
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  return std::string(stem.substr(0, cut));
}

std::string unique_name(const TempNaming& naming, const std::string& stem) {
  std::string name = stem + ".";
  if (naming.with_pid) name += std::to_string(::getpid()) + "-";
  return name + random_hex(RANDOM_DIGITS) + naming.suffix;
}

bool all_of_digits(std::string_view text, bool hex) {
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = hex && c >= 'a' && c <= 'f';
    if (!digit && !letter) return false;
  }
  return !text.empty();
}

// The writer's pid when `name` is a swept temporary file of `stem`:
// "<stem>.<pid>-<hex>.tmp", or "<stem>.<pid>.tmp" as earlier versions named
// them.
std::optional<pid_t> writer_of(std::string_view name, std::string_view stem) {
  if (name.size() <= stem.size() + 1 || !name.starts_with(stem) || name[stem.size()] != '.' ||
      !name.ends_with(SWEPT_SUFFIX)) {
    return std::nullopt;
  }
  std::string_view unique = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - SWEPT_SUFFIX.size());
  if (const std::size_t dash = unique.find('-'); dash != std::string_view::npos) {
    if (!all_of_digits(unique.substr(dash + 1), true)) return std::nullopt;
    unique = unique.substr(0, dash);
  }
  if (!all_of_digits(unique, false) || unique.size() > 10) return std::nullopt;
  long long pid = 0;
  std::from_chars(unique.data(), unique.data() + unique.size(), pid);
  // kill() would read 0 and negative values as process groups.
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The stem and writer of a swept temporary file's name, whatever its stem.
std::optional<std::pair<std::string_view, pid_t>> swept_parts(std::string_view name) {
  if (!name.ends_with(SWEPT_SUFFIX)) return std::nullopt;
  const std::string_view rest = name.substr(0, name.size() - SWEPT_SUFFIX.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = rest.substr(0, dot);
  const auto writer = writer_of(name, stem);
  if (!writer) return std::nullopt;
  return std::pair{stem, *writer};
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A writer locks its temporary file right after creating it and holds the lock
// until its rename, so a free lock means the writer is gone, or is in the
// instant between the two. The pid in the name covers that instant; the age
// covers a pid that a later process has taken (a sandbox gives each run the
// same few pids).
constexpr std::time_t OLD_ENOUGH_S = 60;

void remove_if_stale(const fs::path& temp, pid_t writer) {
  const FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened{};
  struct stat named{};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  const bool old = std::time(nullptr) - opened.st_mtim.tv_sec > OLD_ENOUGH_S;
  if (!old && !process_gone(writer)) return;
  // Only the file that was checked goes, should the name have changed hands.
  if (::lstat(temp.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    ::unlink(temp.c_str());
  }
}

// The swept-looking names of `stem` in `folder`, from a listing taken at
// this process's first sweep there. What an earlier, killed run left is in
// that listing; what a run that dies during this one leaves is the next
// run's to remove. Each name is handed out once.
std::vector<std::string> take_candidates(const fs::path& folder, std::string_view stem) {
  std::error_code ec;
  const std::string key = fs::absolute(folder, ec).native();
  if (ec) return {};
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>> found;
  const std::lock_guard lock(mutex);
  const auto [it, first] = found.try_emplace(key);
  if (first) {
    for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
      std::string name = entry->path().filename().native();
      if (swept_parts(name)) it->second.push_back(std::move(name));
    }
  }
  std::vector<std::string> of_stem;
  std::erase_if(it->second, [&](std::string& name) {
    if (!writer_of(name, stem)) return false;
    of_stem.push_back(std::move(name));
    return true;
  });
  return of_stem;
}

// "<stem>.<anything><suffix>"
bool is_temporary_of(std::string_view name, std::string_view stem, std::string_view suffix) {
  return name.size() > stem.size() + 1 && name.starts_with(stem) && name[stem.size()] == '.' && name.ends_with(suffix);
}

// The folders renamed into since the last sync, for `sync_published_folders`.
struct PublishedFolders {
  std::mutex mutex;
  std::set<fs::path> folders;
};

PublishedFolders& published_folders() {
  static PublishedFolders published;
  return published;
}

}  // namespace

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool is_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string random_hex(std::size_t digits) {
  std::string text;
  while (text.size() < digits) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      std::random_device device;
      random = (std::uint64_t{device()} << 32) ^ device();
    }
    for (int i = 0; i < 16 && text.size() < digits; ++i, random >>= 4) text += hex_digit(static_cast<unsigned>(random));
  }
  return text;
}

FileDescriptor create_new_file(const fs::path& folder, const std::function<std::string()>& next_name, fs::path& created,
                               mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    created = folder / next_name();
    // O_EXCL never opens what is already there, a link included: a name
    // someone planted is passed over for a fresh one.
    FileDescriptor fd(::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (fd || errno != EEXIST || attempt >= 16) return fd;
  }
}

TempFile::TempFile(const fs::path& folder, const TempNaming& naming, const fs::path& report_as, mode_t mode)
    : report_as_(report_as) {
  const std::string stem = fitting_stem(naming.stem, naming.suffix);
  fs::path tried;
  out_ = create_new_file(folder, [&] { return unique_name(naming, stem); }, tried, mode);
  if (!out_) fail("cannot write", report_as_.empty() ? tried : report_as_, errno);
  path_ = std::move(tried);
  ::flock(out_.get(), LOCK_EX | LOCK_NB);
  lock_ = FileDescriptor(::dup(out_.get()));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      report_as_(std::move(other.report_as_)),
      out_(std::move(other.out_)),
      lock_(std::move(other.lock_)),
      published_(std::exchange(other.published_, true)) {}

TempFile::~TempFile() {
  if (!published_ && !path_.empty()) ::unlink(path_.c_str());
}

const fs::path& TempFile::reported() const { return report_as_.empty() ? path_ : report_as_; }

void TempFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(out_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", reported(), n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TempFile::sync() {
  if (!out_) return;
  // Before the rename: a crash must never leave the name on a file whose
  // content hadn't reached the disk.
  if (::fsync(out_.get()) != 0) fail("cannot write", reported(), errno);
  if (out_.close() != 0) fail("cannot write", reported(), errno);
}

void TempFile::publish(const fs::path& target) {
  sync();
  if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot replace", reported(), errno);
  published_ = true;
  lock_.close();
  PublishedFolders& published = published_folders();
  const std::lock_guard lock(published.mutex);
  published.folders.insert(folder_of(target));
}

TempFile prepare_replacement(const fs::path& target, std::string_view content, std::string_view temp_stem,
                             const fs::path& report_as) {
  const fs::path folder = folder_of(target);
  const std::string stem = temp_stem.empty() ? target.filename().native() : std::string(temp_stem);
  sweep_stale_temporaries(folder, stem);
  TempFile temp(folder, TempNaming{.stem = stem}, report_as.empty() ? target : report_as);
  temp.write(content);
  return temp;
}

struct BatchPublisher::Item {
  std::optional<TempFile> file;  // empty for a `then` step
  fs::path target;
  Done done;
  std::function<void()> step;
  std::chrono::steady_clock::time_point queued;
};

struct BatchPublisher::State {
  std::chrono::milliseconds window;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> queue;
  std::size_t handed_over = 0;
  std::size_t finished = 0;
  bool flush_now = false;
  bool stopping = false;
};

BatchPublisher::BatchPublisher(std::chrono::milliseconds window) : state_(std::make_unique<State>()) {
  state_->window = window;
  thread_ = std::jthread([this] { run(); });
}

BatchPublisher::~BatchPublisher() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  thread_.join();
}

void BatchPublisher::publish(TempFile file, fs::path target, Done done) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back(
        {std::move(file), std::move(target), std::move(done), {}, std::chrono::steady_clock::now()});
    ++state_->handed_over;
  }
  state_->changed.notify_all();
}

void BatchPublisher::then(std::function<void()> step) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->queue.push_back({std::nullopt, {}, {}, std::move(step), std::chrono::steady_clock::now()});
    ++state_->handed_over;
  }
  state_->changed.notify_all();
}

void BatchPublisher::wait() {
  std::unique_lock lock(state_->mutex);
  const std::size_t target = state_->handed_over;
  state_->flush_now = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->finished >= target; });
}

namespace {

// A step's exception has nowhere to go on the publisher's thread; steps
// are written not to throw, and one that does anyway must not end the process.
template <typename Step>
void run_quietly(const Step& step) {
  try {
    step();
  } catch (...) {
  }
}

// Syncs the files concurrently: the file system then commits them together,
// where one sync after another would each wait for a commit of its own.
std::vector<std::optional<fs::filesystem_error>> sync_together(std::deque<TempFile*>& files) {
  std::vector<std::optional<fs::filesystem_error>> failures(files.size());
  std::atomic<std::size_t> next{0};
  const auto sync_some = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      try {
        files[i]->sync();
      } catch (const fs::filesystem_error& e) {
        failures[i] = e;
      }
    }
  };
  constexpr std::size_t MOST_THREADS = 16;
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(files.size(), MOST_THREADS); ++t) helpers.emplace_back(sync_some);
    sync_some();
  }
  return failures;
}

}  // namespace

void BatchPublisher::run() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    if (state.queue.empty()) return;
    // The files finished within one window go together.
    const auto due = state.queue.front().queued + state.window;
    state.changed.wait_until(lock, due, [&] { return state.stopping || state.flush_now; });
    state.flush_now = false;
    std::deque<Item> batch;
    batch.swap(state.queue);
    lock.unlock();

    std::deque<TempFile*> files;
    for (Item& item : batch) {
      if (item.file) files.push_back(&*item.file);
    }
    const auto failures = sync_together(files);
    std::size_t f = 0;
    for (Item& item : batch) {
      if (!item.file) {
        run_quietly(item.step);
        continue;
      }
      std::optional<fs::filesystem_error> failure = failures[f++];
      if (!failure) {
        try {
          item.file->publish(item.target);
        } catch (const fs::filesystem_error& e) {
          failure = e;
        }
      }
      item.file.reset();  // a file that failed goes now
      run_quietly([&] { item.done(failure ? &*failure : nullptr); });
    }

    lock.lock();
    state.finished += batch.size();
    state.changed.notify_all();
  }
}

void sync_published_folders() {
  std::set<fs::path> folders;
  {
    PublishedFolders& published = published_folders();
    const std::lock_guard lock(published.mutex);
    folders.swap(published.folders);
  }
  for (const fs::path& folder : folders) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
  }
}

bool sync_path(const fs::path& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

void sweep_stale_temporaries(const fs::path& folder, std::string_view stem) {
  for (const std::string& name : take_candidates(folder, stem)) {
    if (const auto writer = writer_of(name, stem)) remove_if_stale(folder / name, *writer);
  }
}

void sweep_all_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().native();
    if (const auto parts = swept_parts(name)) remove_if_stale(entry->path(), parts->second);
  }
}

bool has_temporaries(const fs::path& folder, std::string_view stem, std::string_view suffix) {
  std::error_code ec;
  for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (is_temporary_of(entry->path().filename().native(), stem, suffix)) return true;
  }
  return false;
}

bool remove_temporaries(const fs::path& folder, std::string_view stem, std::string_view suffix) {
  bool found = false;
  std::error_code ec;
  for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (!is_temporary_of(entry->path().filename().native(), stem, suffix)) continue;
    found = true;
    std::error_code ignored;
    fs::remove(entry->path(), ignored);
  }
  return found;
}

FileLock::FileLock(const fs::path& lock_file, const std::function<void()>& on_wait) {
  std::error_code ec;
  fs::create_directories(folder_of(lock_file), ec);
  if (ec) throw fs::filesystem_error("cannot lock", lock_file, ec);
  fd_ = FileDescriptor(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_) fail("cannot lock", lock_file, errno);
  int rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    if (on_wait) on_wait();
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) fail("cannot lock", lock_file, errno);
}

std::optional<FileLock> FileLock::try_lock(const fs::path& lock_file) {
  FileDescriptor fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return FileLock(std::move(fd));
}

}  // namespace korvel::common
