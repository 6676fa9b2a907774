#include "atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "file_descriptor.hpp"

namespace korvel::common {

namespace {

namespace fs = std::filesystem;

// The longest file name Linux file systems take.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::string_view TEMP_SUFFIX = ".tmp";
// ".<pid>-<16 hex>" at its longest: a pid has at most 10 digits.
constexpr std::size_t UNIQUE_PART_MAX = 1 + 10 + 1 + 16;

[[noreturn]] void fail(const char* what, const fs::path& target, int error) {
  throw fs::filesystem_error(what, target, std::error_code(error, std::generic_category()));
}

void write_all(int fd, std::string_view content, const fs::path& target) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", target, n < 0 ? errno : EIO);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `stem` cut so that "<stem>.<pid>-<hex>.tmp" fits one file name, never in the
// middle of a UTF-8 sequence.
std::string fitting_stem(std::string_view stem) {
  const std::size_t room = NAME_MAX_BYTES - UNIQUE_PART_MAX - TEMP_SUFFIX.size();
  if (stem.size() <= room) return std::string(stem);
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  return std::string(stem.substr(0, cut));
}

std::string unique_part() {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    std::random_device device;
    random = (std::uint64_t{device()} << 32) ^ device();
  }
  char hex[17] = {};
  const auto [end, ec] = std::to_chars(hex, hex + 16, random, 16);
  std::string digits(hex, end);
  return std::to_string(::getpid()) + "-" + std::string(16 - digits.size(), '0') + digits;
}

bool all_of_digits(std::string_view text, bool hex) {
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = hex && c >= 'a' && c <= 'f';
    if (!digit && !letter) return false;
  }
  return !text.empty();
}

// The writer's pid when `name` is a temporary file of `stem`:
// "<stem>.<pid>-<hex>.tmp", or "<stem>.<pid>.tmp" as earlier versions named
// them.
std::optional<pid_t> writer_of(std::string_view name, std::string_view stem) {
  if (name.size() <= stem.size() + 1 || !name.starts_with(stem) || name[stem.size()] != '.' ||
      !name.ends_with(TEMP_SUFFIX)) {
    return std::nullopt;
  }
  std::string_view unique = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - TEMP_SUFFIX.size());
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

// True when `name` ends as a temporary file of some target does.
bool looks_temporary(std::string_view name) {
  if (!name.ends_with(TEMP_SUFFIX)) return false;
  const std::string_view rest = name.substr(0, name.size() - TEMP_SUFFIX.size());
  const std::size_t dot = rest.rfind('.');
  return dot != std::string_view::npos && writer_of(name, rest.substr(0, dot)).has_value();
}

// The temporary-looking names of `stem` in `folder`, from a listing taken at
// this process's first write there. One listing per folder keeps a write's
// cost from growing with the folder (a result folder may hold many thousands
// of files, and listing it at every write made a job quadratic). What an
// earlier, killed run left is in that listing; what a run that dies during
// this one leaves is the next run's to remove. Each name is handed out once.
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
      if (looks_temporary(name)) it->second.push_back(std::move(name));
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

void sweep(const fs::path& folder, std::string_view stem) {
  for (const std::string& name : take_candidates(folder, stem)) {
    if (const auto writer = writer_of(name, stem)) remove_if_stale(folder / name, *writer);
  }
}

void write_directly(const fs::path& path, std::string_view content, const fs::path& target) {
  FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (out.get() < 0) fail("cannot open", target, errno);
  write_all(out.get(), content, target);
  if (out.close() != 0) fail("cannot write", target, errno);
}

// Removes the temporary file unless the write got it to its name.
class TempGuard {
 public:
  explicit TempGuard(fs::path temp) : temp_(std::move(temp)) {}
  ~TempGuard() {
    if (!done_) ::unlink(temp_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  void renamed() { done_ = true; }

 private:
  fs::path temp_;
  bool done_ = false;
};

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view content, Existing existing_target,
                           std::string_view temp_stem) {
  const bool in_place = existing_target == Existing::updated_in_place;

  fs::path path = target;
  if (in_place) {
    // A link is updated at its target, so the link itself survives.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
      const fs::path resolved = fs::weakly_canonical(target, ec);
      if (!ec) path = resolved;
    }
  }
  struct stat existing{};
  const bool exists = in_place && ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return write_directly(path, content, target);

  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().native();
  const std::string stem = fitting_stem(temp_stem.empty() ? std::string_view(name) : temp_stem);
  sweep(folder, stem);

  fs::path temp;
  int created = -1;
  for (int attempt = 0; created < 0; ++attempt) {
    temp = folder / (stem + "." + unique_part() + std::string(TEMP_SUFFIX));
    // O_EXCL never opens what is already there, a link included.
    created = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (created >= 0) break;
    // A writable file in a folder we may not add to can still be rewritten.
    if (exists && (errno == EACCES || errno == EPERM)) return write_directly(path, content, target);
    if (errno != EEXIST || attempt >= 16) fail("cannot write", target, errno);
  }
  FileDescriptor out(created);
  TempGuard guard(temp);
  // Held until the rename is done, through a second descriptor, so that the
  // first can be closed and checked before the rename.
  ::flock(out.get(), LOCK_EX | LOCK_NB);
  const FileDescriptor lock(::dup(out.get()));

  if (exists) ::fchmod(out.get(), existing.st_mode & 07777);
  write_all(out.get(), content, target);
  if (out.close() != 0) fail("cannot write", target, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace", target, errno);
  guard.renamed();
}

}  // namespace korvel::common
