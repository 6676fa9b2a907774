/*
 * Two maps share one mutex, and each method locks it for its whole run. Lookups hand back copies,
 * so a result stays usable after its entry is replaced.
 */
#include "model_library/model_copy/seen_entries.hpp"

namespace korvel::model::copy {

SeenEntries& SeenEntries::of_process() {
  static SeenEntries seen;
  return seen;
}

void SeenEntries::remember_checked(const std::filesystem::path& entry, const CheckedEntry& checked) {
  const std::lock_guard lock(mutex_);
  // Dropping all entries of the same parent folder first keeps one per folder, even when the new
  // name differs.
  std::erase_if(checked_, [&](const auto& e) { return e.first.parent_path() == entry.parent_path(); });
  checked_[entry] = checked;
}

std::optional<CheckedEntry> SeenEntries::checked(const std::filesystem::path& entry) const {
  const std::lock_guard lock(mutex_);
  const auto it = checked_.find(entry);
  return it == checked_.end() ? std::nullopt : std::optional(it->second);
}

void SeenEntries::remember_undecided(const std::string& key, const std::string& why) {
  const std::lock_guard lock(mutex_);
  // emplace leaves a known key alone, so the first reason stays.
  undecided_.emplace(key, why);
}

std::optional<std::string> SeenEntries::undecided(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto it = undecided_.find(key);
  return it == undecided_.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace korvel::model::copy
