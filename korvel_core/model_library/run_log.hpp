// The library's own log of one prediction run: a text file under the system's
// temporary folder that failure texts name as "check the logs: <path>".
// The file is created on the first line written, so a clean run leaves none.
// Safe to write from several threads.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel::model {

class RunLog {
 public:
  // `stem` names the file: <temp>/<stem>_<pid>_<n>.log.
  explicit RunLog(std::string_view stem);

  void info(std::string_view message) { write("INFO", message); }
  void warning(std::string_view message) { write("WARNING", message); }
  void error(std::string_view message) { write("ERROR", message); }

  const std::filesystem::path& path() const { return path_; }
  // "<what>; check the logs: <path>" — the file exists once this returns.
  std::string failure_text(std::string_view what);

 private:
  void write(std::string_view level, std::string_view message);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace korvel::model
