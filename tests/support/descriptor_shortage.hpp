// A process out of file descriptors for a moment, as when other parts of it
// hold theirs: every free descriptor is taken, and a thread of its own gives
// them back after a pause.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::test {

class DescriptorShortage {
 public:
  // The soft limit goes down to at most 256 first, so taking every
  // descriptor is quick.
  explicit DescriptorShortage(std::chrono::milliseconds pause = std::chrono::milliseconds(300)) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
    const rlimit lowered{std::min<rlim_t>(saved_.rlim_cur, 256), saved_.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
    // The thread runs before the descriptors run out: UBSan checks a new
    // thread's object through a pipe, which then can't be had.
    std::latch running(1);
    freeing_ = std::jthread([this, &running, pause] {
      running.count_down();
      all_held_.wait();
      std::this_thread::sleep_for(pause);
      for (int fd : held_) ::close(fd);
    });
    running.wait();
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    why_ = errno;
    all_held_.count_down();
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  ~DescriptorShortage() { end(); }

  // Why the last descriptor could not be had: EMFILE when the shortage is real.
  int why() const { return why_; }

  // Waits until every descriptor is given back, then restores the limit.
  void end() {
    if (!freeing_.joinable()) return;
    freeing_.join();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  std::latch all_held_{1};
  int why_ = 0;
  std::jthread freeing_;  // last: joined before what it uses goes
};

}  // namespace korvel::test
