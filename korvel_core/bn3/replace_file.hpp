// Replacing a user's text file whole, so a failure half-way never leaves a
// truncated file where a complete one stood.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvel::bn3 {

namespace replace_file_detail {

[[noreturn]] inline void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

inline void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closes on every path out, so a failed write doesn't leak the descriptor.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace replace_file_detail

// Writes `content` as the file at `path`, creating or replacing it; its folder
// is not created. A regular file (or a link to one, or a new name) is written
// through a temporary sibling and renamed over in one step, keeping an existing
// file's permissions; anything else that exists there (a device, a pipe) is
// written directly, since nothing can be renamed over it, and so is a file
// whose folder refuses new entries.
inline void replace_file(const std::filesystem::path& path, std::string_view content) {
  namespace fs = std::filesystem;
  using namespace replace_file_detail;

  std::error_code ec;
  // A link is replaced at its target, so the link itself survives.
  fs::path target = fs::is_symlink(fs::symlink_status(path, ec)) ? fs::weakly_canonical(path, ec) : path;
  if (ec) target = path;

  const auto write_in_place = [&] {
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) fail("cannot open", path);
    write_all(out.fd, content, path);
    if (::close(out.release()) != 0) fail("cannot close", path);
  };

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return write_in_place();

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temp;
  Fd out{-1};
  for (int attempt = 0; out.fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                     std::to_string(attempt) + ".tmp");
    out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd >= 0) break;
    // A writable file in a folder we may not write to can still be replaced in place.
    if (exists && (errno == EACCES || errno == EPERM)) return write_in_place();
    if (errno != EEXIST || attempt >= 100) fail("cannot create", path);
  }
  try {
    if (exists) ::fchmod(out.fd, existing.st_mode & 07777);
    write_all(out.fd, content, path);
    if (::close(out.release()) != 0) fail("cannot close", path);
    fs::rename(temp, target);
  } catch (...) {
    fs::remove(temp, ec);
    throw;
  }
}

}  // namespace korvel::bn3
