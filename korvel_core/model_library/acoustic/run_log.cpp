#include "model_library/acoustic/run_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/exclusive_file.hpp"
#include "common/file_descriptor.hpp"

namespace korvel::model {
namespace {

// Every run log's name starts with it: RunLog's stems are "korvel_<what>".
constexpr std::string_view LOG_STEM_PREFIX = "korvel_";

std::filesystem::path log_folder() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  const std::string millis = std::to_string(ms);
  return std::string(text) + "." + std::string(3 - millis.size(), '0') + millis;
}

// "<stem>_<pid>_": every log of this process, whatever its stem.
bool is_own_log_name(std::string_view name, std::string_view pid_part) {
  return name.starts_with(LOG_STEM_PREFIX) && name.ends_with(".log") && name.find(pid_part) != std::string_view::npos;
}

}  // namespace

void remove_run_logs() noexcept {
  try {
    const std::string pid_part = "_" + std::to_string(::getpid()) + "_";
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(log_folder().c_str()), &::closedir);
    if (!dir) return;
    const int folder = ::dirfd(dir.get());
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(dir.get())) {
      if (!is_own_log_name(entry->d_name, pid_part)) continue;
      // Only a file of ours: a name of that form planted by someone else,
      // a link above all, is left alone.
      struct stat st{};
      if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == self) {
        ::unlinkat(folder, entry->d_name, 0);
      }
    }
  } catch (...) {
    // Nothing to remove is had without memory; the process ends all the same.
  }
}

RunLog::~RunLog() {
  if (keep_ || path_.empty()) return;
  out_.reset();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void RunLog::open_locked() {
  if (out_ || !path_.empty()) return;
  // A fresh file of our own: the temporary folder is shared, so a name that
  // someone else could guess, or a link planted there, must never be written.
  const std::string prefix = stem_ + "_" + std::to_string(::getpid()) + "_";
  std::filesystem::path created;
  common::FileDescriptor fd =
      common::create_new_file(log_folder(), [&] { return prefix + common::random_hex(6) + ".log"; }, created, 0600);
  if (!fd) return;
  out_.reset(::fdopen(fd.get(), "w"));
  if (!out_) {
    std::error_code ignored;
    std::filesystem::remove(created, ignored);
    return;
  }
  fd.release();
  path_ = created;
}

void RunLog::write(std::string_view level, std::string_view message) {
  std::lock_guard lock(mutex_);
  open_locked();
  // A log that can't be written must not turn a run into a failure.
  if (!out_) return;
  const std::string line = timestamp() + " " + std::string(level) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), out_.get());
  std::fflush(out_.get());
}

std::string RunLog::failure_text(std::string_view what) {
  std::lock_guard lock(mutex_);
  open_locked();
  if (path_.empty()) return std::string(what) + " (no log could be written)";
  keep_ = true;
  return std::string(what) + "; check the logs: " + path_.string();
}

}  // namespace korvel::model
