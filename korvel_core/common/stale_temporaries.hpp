// Removing the temporary files that killed writers left: a TempFile's
// writer holds an flock on its file until the rename (temp_file.hpp), so a
// temporary file whose lock is free will never be published.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::common {

// Removes temporary files of a stem in a folder ("<stem>.<pid>-<hex>.tmp",
// or "<stem>.<pid>.tmp" as earlier versions named them) whose writer is
// gone: nobody holds the file's lock. The pid in the name is not consulted;
// pids repeat across PID namespaces.
//
// A folder is listed once per StaleSweep, at its first sweep there, so that
// a job writing thousands of files into one folder doesn't list it thousands
// of times: a job holds one for all its writes. What an earlier, killed run
// left is in that listing; what a run that dies during this job leaves is
// the next job's to remove. Safe to share between threads.
class StaleSweep {
 public:
  StaleSweep() = default;
  StaleSweep(const StaleSweep&) = delete;
  StaleSweep& operator=(const StaleSweep&) = delete;

  void sweep(const std::filesystem::path& folder, std::string_view stem);

 private:
  std::vector<std::string> take_candidates(const std::filesystem::path& folder, std::string_view stem);

  std::mutex mutex_;
  // Per folder made absolute: the swept-looking names not yet handed out.
  std::map<std::string, std::vector<std::string>> listed_;
};

// The same for every stem, with a fresh listing: for a folder this system
// owns whole.
void sweep_all_stale_temporaries(const std::filesystem::path& folder);

// Removes every "<stem>.<anything><suffix>" in `folder`, whoever wrote it;
// for callers whose lock keeps every other writer of `stem` out. Whether one
// was found.
bool remove_temporaries(const std::filesystem::path& folder, std::string_view stem, std::string_view suffix);

// Whether "<stem>.<anything><suffix>" stands in `folder`.
bool has_temporaries(const std::filesystem::path& folder, std::string_view stem, std::string_view suffix);

}  // namespace korvel::common
