#include "common/stale_temporaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/posix_io.hpp"

namespace korvel::common {

namespace {

namespace fs = std::filesystem;

// What TempFile names its files with: "<stem>.<pid>-<hex>.tmp".
constexpr std::string_view SWEPT_SUFFIX = ".tmp";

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

// Whether the writer of a temporary file is gone: a writer holds an flock on
// its file from the moment it has checked that the name is still its own
// (see TempFile) until the file is renamed or removed, so a lock that is
// free means nobody will publish the file. Neither the pid in the name nor
// the file's age tells it: a pid repeats across PID namespaces (every run in
// a container of its own may be pid 1), and a slow writer's file grows old.
void remove_if_stale(const fs::path& temp) {
  const FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened{};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Only the file that was checked goes, should the name have changed hands;
  // the lock is held until it is gone, so a writer that created it a moment
  // ago sees it go and takes a fresh name.
  if (names_open_file(temp, fd.get())) ::unlink(temp.c_str());
}

// "<stem>.<anything><suffix>"
bool is_temporary_of(std::string_view name, std::string_view stem, std::string_view suffix) {
  return name.size() > stem.size() + 1 && name.starts_with(stem) && name[stem.size()] == '.' && name.ends_with(suffix);
}

}  // namespace

// The swept-looking names of `stem` in `folder`, from this sweep's listing
// of the folder. Each name is handed out once.
std::vector<std::string> StaleSweep::take_candidates(const fs::path& folder, std::string_view stem) {
  std::error_code ec;
  const std::string key = fs::absolute(folder, ec).native();
  if (ec) return {};
  const std::lock_guard lock(mutex_);
  const auto [it, first] = listed_.try_emplace(key);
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

void StaleSweep::sweep(const fs::path& folder, std::string_view stem) {
  for (const std::string& name : take_candidates(folder, stem)) {
    remove_if_stale(folder / name);
  }
}

void sweep_all_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator entry(folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().native();
    if (swept_parts(name)) remove_if_stale(entry->path());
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

}  // namespace korvel::common
