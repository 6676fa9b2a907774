// What this process has learnt about the optimised copies, held by one owner
// for the whole process (several libraries and threads may open models):
//
// - the entries it has checked, by folder, with their mappings, so that a
//   session made later for another setting runs the bytes that were checked,
//   whatever has been put under the entry's names since. One per cache, the
//   last checked: a mapping held keeps the disk space of an entry that another
//   process has since removed.
// - the keys whose proof could not decide here, with why: proving again
//   would take as long and most likely end the same way (a time limit), so the
//   process goes on without the copy; the next process tries again.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "model_library/model_copy/entry.hpp"

namespace korvel::model::copy {

class SeenEntries {
 public:
  // The one of this process.
  static SeenEntries& of_process();

  void remember_checked(const std::filesystem::path& entry, const CheckedEntry& checked);
  std::optional<CheckedEntry> checked(const std::filesystem::path& entry) const;

  void remember_undecided(const std::string& key, const std::string& why);
  std::optional<std::string> undecided(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, CheckedEntry> checked_;
  std::map<std::string, std::string> undecided_;
};

}  // namespace korvel::model::copy
