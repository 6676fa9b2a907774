// A console whose two streams are strings, for reading what a command printed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "bn3_shared/console.hpp"

namespace korvel::test {

class StringConsole {
 public:
  const bn3::Console& console() const { return console_; }
  bn3::Console& console() { return console_; }
  operator const bn3::Console&() const { return console_; }

  // What has been written so far, and from then on nothing.
  std::string take_out() { return take(out_); }
  std::string take_err() { return take(err_); }

 private:
  std::string take(std::string& text) {
    const std::lock_guard lock(mutex_);
    return std::exchange(text, {});
  }
  bn3::Console::Sink into(std::string& text) {
    return [this, &text](std::string_view written) {
      const std::lock_guard lock(mutex_);  // completion callbacks print from worker threads
      text += written;
    };
  }

  std::mutex mutex_;
  std::string out_;
  std::string err_;
  bn3::Console console_{into(out_), into(err_)};
};

}  // namespace korvel::test
