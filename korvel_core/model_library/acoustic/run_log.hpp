// The library's own log of one prediction run: a text file under the system's
// temporary folder that failure texts name as "check the logs: <path>".
// The file is created on the first line written and kept only once a failure
// text names it: a run that succeeds leaves none, whatever it logged. Safe to
// write from several threads.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel::model {

class RunLog {
 public:
  // `stem` starts the file's name: <temp>/<stem>_<pid>_<random>.log. It
  // begins with "korvel_", by which remove_run_logs finds the process's logs.
  explicit RunLog(std::string_view stem) : stem_(stem) {}
  // Removes the file unless a failure text named it.
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void info(std::string_view message) { write("INFO", message); }
  void warning(std::string_view message) { write("WARNING", message); }
  void error(std::string_view message) { write("ERROR", message); }

  // "<what>; check the logs: <path>" — the file exists once this returns,
  // and stays.
  std::string failure_text(std::string_view what);

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  void write(std::string_view level, std::string_view message);
  void open_locked();

  std::string stem_;
  std::filesystem::path path_;
  std::mutex mutex_;
  std::unique_ptr<std::FILE, Close> out_;
  bool keep_ = false;
};

}  // namespace korvel::model
