/*
 * Walks the cache folder once, putting each item either straight on the removal list or on one of
 * two dated lists. Each dated list is then cut by rank and by age, and deletion comes last, so the
 * folder is not changed while it is being walked.
 */
#include "model_library/model_copy/sweep.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "model_library/model_copy/entry.hpp"

namespace korvel::model::copy {

namespace fs = std::filesystem;

void remove_leftovers(const fs::path& cache, const std::string& keep) {
  const std::string prefix = cpu_prefix() + "-";
  const std::string keep_refusal = keep + ".refused";
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  std::vector<fs::path> gone;
  using Used = std::pair<fs::file_time_type, fs::path>;
  std::vector<Used> entries, refusals;
  for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_directory follows links, so without this skip a link would be judged by the folder it
    // points to.
    if (it->is_symlink(ec)) continue;
    const bool folder = it->is_directory(ec);
    if (folder && name.starts_with(".") && name != "." && name != "..") {
      gone.push_back(it->path());
      continue;
    }
    if (!name.starts_with(prefix) || name == keep || name == keep_refusal) continue;
    std::error_code time_ec;
    const auto used = fs::last_write_time(it->path(), time_ec);
    // An entry whose time can't be read sorts last, behind those with a known time.
    if (folder) entries.emplace_back(time_ec ? fs::file_time_type::min() : used, it->path());
    if (!folder && name.ends_with(".refused"))
      refusals.emplace_back(time_ec ? fs::file_time_type::min() : used, it->path());
  }
  for (auto [list, kept] : {std::pair{&entries, OTHER_ENTRIES_KEPT}, std::pair{&refusals, OTHER_REFUSALS_KEPT}}) {
    std::sort(list->begin(), list->end(), [](const Used& a, const Used& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < list->size(); ++i) {
      // With a limit of 2, the third most recent goes even if used today.
      if (i >= kept || now - (*list)[i].first > UNUSED_FOR) gone.push_back((*list)[i].second);
    }
  }
  for (const auto& path : gone) fs::remove_all(path, ec);  // best effort: a leftover only costs disk
}

}  // namespace korvel::model::copy
