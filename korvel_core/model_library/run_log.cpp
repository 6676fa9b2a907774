#include "run_log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <system_error>

namespace korvel::model {
namespace {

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
  char full[40];
  std::snprintf(full, sizeof full, "%s.%03d", text, static_cast<int>(ms));
  return full;
}

}  // namespace

RunLog::RunLog(std::string_view stem) {
  // Unique per process and run, so parallel runs and processes never share a file.
  static std::atomic<unsigned> counter{0};
  auto n = counter.fetch_add(1);
  path_ = log_folder() / (std::string(stem) + "_" + std::to_string(::getpid()) + "_" + std::to_string(n) + ".log");
}

void RunLog::write(std::string_view level, std::string_view message) {
  std::lock_guard lock(mutex_);
  if (!out_.is_open()) out_.open(path_, std::ios::out | std::ios::trunc);
  // A log that can't be written must not turn a run into a failure.
  if (!out_) return;
  out_ << timestamp() << " " << level << " " << message << '\n';
  out_.flush();
}

std::string RunLog::failure_text(std::string_view what) {
  {
    std::lock_guard lock(mutex_);
    if (!out_.is_open()) out_.open(path_, std::ios::out | std::ios::trunc);
  }
  return std::string(what) + "; check the logs: " + path_.string();
}

}  // namespace korvel::model
